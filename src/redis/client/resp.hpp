#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

// The Redis wire protocol, versions 2 and 3: commands out, replies in. Pure
// code over byte buffers (no I/O), so that the decoder can be fuzzed alone.
namespace quorvex::redis {

enum class ReplyType : std::uint8_t {
    simple_string,
    simple_error,
    integer,
    bulk_string,
    array,
    nil,
    boolean,
    double_number,
    big_number,
    bulk_error,
    verbatim_string,
    map,
    set,
    push,
};

// One reply as the server sent it. Attributes are dropped by the decoder.
struct Reply {
    ReplyType type = ReplyType::nil;
    // Strings and errors; the digits of a big number; the written form of a double;
    // a verbatim string without its format.
    std::string text;
    std::int64_t integer = 0;      // integers; booleans as 0 and 1
    double number = 0;             // doubles
    std::array<char, 3> format{};  // verbatim strings: "txt", "mkd"
    // Arrays, sets and pushes; a map's keys and values alternate.
    std::vector<Reply> elements;

    bool is_error() const { return type == ReplyType::simple_error || type == ReplyType::bulk_error; }
    bool is_string() const {
        return type == ReplyType::simple_string || type == ReplyType::bulk_string || type == ReplyType::verbatim_string;
    }
    bool is_aggregate() const {
        return type == ReplyType::array || type == ReplyType::map || type == ReplyType::set || type == ReplyType::push;
    }
};

std::string_view reply_type_name(ReplyType type);

// A one-line form of a reply for logs and tests: `"text"`, `(error) ERR x`,
// `(integer) 5`, `(nil)`, `[a, b]`, `{k: v}`, `~[a]`, `>[message, ch, x]`.
std::string describe_reply(const Reply& reply);

// A command: its name, then its arguments, each sent as one bulk string.
using Command = std::vector<std::string>;

// Appends the command as a RESP array of bulk strings.
void encode_command(std::string& out, const Command& command);
std::string encode_command(const Command& command);

// Bounds that keep a broken or hostile peer from making the decoder allocate
// without limit: an oversized or too deep reply is an error, never an allocation.
struct Limits {
    std::size_t max_bulk = std::size_t{512} << 20;    // the server's own default proto-max-bulk-len
    std::size_t max_elements = std::size_t{1} << 24;  // all elements of one reply, nested ones included
    std::size_t max_depth = 64;
    std::size_t max_line = 64 * 1024;  // a type byte and its header or simple value
};

// Incremental decoder. Feed it the unread front of the input buffer; it takes
// what it can, remembers where it is inside a reply, and asks for more bytes
// or hands out one complete reply at a time. After an error the stream cannot
// be trusted: the decoder stays failed until reset().
class Parser {
public:
    enum class Status : std::uint8_t { complete, incomplete, error };
    struct Step {
        Status status;
        std::size_t consumed;  // bytes taken from the front of the input
    };

    explicit Parser(Limits limits = {});

    // On `complete`, take() gives the reply and the next feed starts the next one.
    // On `incomplete`, call again with the bytes not consumed plus new ones.
    Step feed(std::string_view data);
    Reply take();
    const std::string& error() const { return error_; }
    void reset();

private:
    struct Frame {
        Reply reply;
        std::size_t remaining = 0;  // elements still to come (unused when streamed)
        bool attribute = false;     // its elements are read and dropped
        bool streamed = false;      // ends with "." (aggregates) or ";0" (strings)
    };

    bool fail(std::string message);
    // Adds a finished value to the aggregate being read, closing every aggregate it completes.
    // True when the whole reply is complete.
    bool add_value(Reply value);
    bool begin_aggregate(ReplyType type, std::string_view count_text, bool attribute);
    bool begin_bulk(ReplyType type, std::string_view length_text);
    std::optional<bool> finish_bulk(std::string_view bytes);

    Limits limits_;
    std::vector<Frame> stack_;
    std::size_t elements_ = 0;                // of the reply being read
    std::optional<std::size_t> bulk_length_;  // length of a bulk whose header is read
    ReplyType bulk_type_ = ReplyType::bulk_string;
    bool in_streamed_string_ = false;
    std::optional<Reply> done_;
    std::string error_;
};

// Decodes one complete reply from the front of `data`; the error when it is
// malformed or when `data` holds less than a whole reply.
util::Result<std::pair<Reply, std::size_t>> decode_reply(std::string_view data, Limits limits = {});


// ---- reading replies into the shapes callers ask for --------------------------
// An error reply of the server is not one of them: callers deal with it first.

// nil gives absent; strings (and numbers) give their text, which must be UTF-8.
util::Result<std::optional<std::string>> reply_to_optional_text(Reply reply);
// A map gives its entries; the older protocol's flat array of alternating
// fields and values is read pairwise; nil gives an empty list.
util::Result<std::vector<std::pair<std::string, std::string>>> reply_to_pairs(Reply reply);
// One entry per element of an array (or set), absent for a nil element.
util::Result<std::vector<std::optional<std::string>>> reply_to_optional_texts(Reply reply);

}  // namespace quorvex::redis
