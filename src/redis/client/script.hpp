#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/client/resp.hpp"

// Lua scripts sent by their digest (EVALSHA): a few dozen bytes on the wire
// and no hashing of the text by the server, where EVAL would send and hash the
// whole text with every call. A server that does not hold the script (it was
// restarted, or SCRIPT FLUSH ran) answers NOSCRIPT; the connection then sends
// that command once more as EVAL, which also puts the script back in the
// server's cache, so the caller sees the script's own reply either way.
namespace quorvex::redis {

class Script {
public:
    // Registers the text, so that a connection can find it by its digest.
    // Scripts are made once and live until the process ends.
    explicit Script(std::string_view body);
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    std::string_view body() const { return body_; }
    // The lower-case hexadecimal SHA-1 of the text, as the server names it.
    const std::string& digest() const { return digest_; }

    // EVALSHA digest, the number of keys, the keys, then the arguments.
    Command command(std::vector<std::string> keys, std::vector<std::string> args) const;

private:
    std::string body_;
    std::string digest_;
};

// The SHA-1 of a text in lower-case hexadecimal.
std::string sha1_hex(std::string_view text);

// Whether the reply says the server does not hold the script asked for.
bool is_unknown_script(const Reply& reply);

// The EVAL form of an EVALSHA command whose digest names a registered script;
// none for any other command.
std::optional<Command> eval_form(const Command& command);

}  // namespace quorvex::redis
