/*
 * Builds EVALSHA commands for scripts and records each script's body under its SHA-1 hex digest in
 * a process-wide table. eval_form uses the table to rewrite an EVALSHA into an EVAL that carries
 * the body itself. A digest is found only if a Script with that body was constructed earlier in
 * the process.
 */
#include "redis/client/script.hpp"

#include <cctype>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/uuid/detail/sha1.hpp>
#include <fmt/format.h>

namespace quorvex::redis {

namespace {

// The texts by digest; read only when a server answers NOSCRIPT.
struct ScriptTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::string> bodies;
};

ScriptTable& script_table() {
    // Allocated and never destroyed, so it stays usable even during static destruction.
    static auto* const table = new ScriptTable();  // outlives every connection
    return *table;
}

// Compares ASCII letters without regard to case, so "evalsha" matches.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string sha1_hex(std::string_view text) {
    boost::uuids::detail::sha1 hash;
    hash.process_bytes(text.data(), text.size());
    boost::uuids::detail::sha1::digest_type words;
    hash.get_digest(words);
    std::string out;
    out.reserve(40);
    // The digest is five 32-bit words, each printed as eight lowercase hex digits, forty
    // characters in all.
    for (const unsigned int word : words) fmt::format_to(std::back_inserter(out), "{:08x}", word);
    return out;
}

Script::Script(std::string_view body) : body_(body), digest_(sha1_hex(body)) {
    auto& table = script_table();
    std::lock_guard lock(table.mutex);
    // try_emplace keeps the first entry; equal bodies have equal digests, so nothing differs.
    table.bodies.try_emplace(digest_, body_);
}

Command Script::command(std::vector<std::string> keys, std::vector<std::string> args) const {
    Command command;
    command.reserve(3 + keys.size() + args.size());
    command.emplace_back("EVALSHA");
    command.push_back(digest_);
    // The key count tells the server where keys end and arguments begin.
    command.push_back(std::to_string(keys.size()));
    for (auto& key : keys) command.push_back(std::move(key));
    for (auto& arg : args) command.push_back(std::move(arg));
    return command;
}

bool is_unknown_script(const Reply& reply) {
    return reply.is_error() && std::string_view(reply.text).starts_with("NOSCRIPT");
}

std::optional<Command> eval_form(const Command& command) {
    if (command.size() < 3 || !same_name(command[0], "EVALSHA")) return std::nullopt;
    std::string digest = command[1];
    // Table keys come from sha1_hex in lowercase, so an uppercase digest is lowered before lookup.
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string body;
    {
        auto& table = script_table();
        std::lock_guard lock(table.mutex);
        const auto found = table.bodies.find(digest);
        if (found == table.bodies.end()) return std::nullopt;
        body = found->second;
    }
    // The copy keeps the key count, keys and arguments; only the name and digest change. Example:
    // EVALSHA d 1 k a becomes EVAL body 1 k a.
    Command eval = command;
    eval[0] = "EVAL";
    eval[1] = std::move(body);
    return eval;
}

}  // namespace quorvex::redis
