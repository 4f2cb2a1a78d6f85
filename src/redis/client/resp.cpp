/*
 * Encodes commands as RESP arrays of bulk strings and decodes replies of protocol versions 2 and 3
 * with an incremental, stack-based parser, then turns finished replies into the text shapes
 * callers want. feed reads header lines. A bulk header sets bulk_length_ so the next pass takes
 * raw bytes, and an aggregate header pushes a Frame whose remaining count add_value lowers as
 * children finish, popping completed frames upward. Limits bound line length, bulk size, depth and
 * total elements. An error stays latched in error_ until reset.
 */
#include "redis/client/resp.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "util/text.hpp"

namespace quorvex::redis {

namespace {

// 24 chars hold the 20 decimal digits of the largest uint64_t, so to_chars always has room.
void append_number(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Numbers may carry one sign, "+" included, which from_chars does not take.
std::optional<std::string_view> unsigned_or_minus(std::string_view text) {
    // from_chars takes a leading '-' but not '+', so one '+' is stripped and a second sign after
    // it is refused. Example: "+42" gives "42", "-7" stays "-7", "+-7" fails.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    // An empty text, or a lone "+", is not a number.
    if (text.empty()) return std::nullopt;
    return text;
}

// Decimal integer; the whole text must be the number.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    const auto digits = unsigned_or_minus(text);
    if (!digits) return std::nullopt;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    // from_chars reports values outside int64_t as result_out_of_range; the ptr check refuses
    // trailing bytes such as "12x".
    if (ec != std::errc() || ptr != digits->data() + digits->size()) return std::nullopt;
    return value;
}

// A length or count: digits only, or exactly "-1" where the protocol allows a null.
std::optional<std::int64_t> parse_length(std::string_view text) {
    // "-1" is the only negative accepted; "-2" or "-01" fail the digit check below.
    if (text == "-1") return -1;
    // At most 18 digits keeps value under 10^18, so value * 10 + digit cannot overflow int64_t.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Accepts one optional sign followed by at least one digit, with no bound but the line limit; "+"
// or "-" alone fail.
bool is_big_number(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<double> parse_double(std::string_view text) {
    const auto digits = unsigned_or_minus(text);
    if (!digits) return std::nullopt;
    double value = 0;
    // Besides ordinary decimals, from_chars also accepts forms such as "inf" and "nan", so these
    // pass; a value too large for a double comes back as out of range and is refused.
    const auto [ptr, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    if (ec != std::errc() || ptr != digits->data() + digits->size()) return std::nullopt;
    return value;
}

// Keeps any byte string on one printable line: quote and backslash get a backslash before them,
// and control bytes and bytes from 0x7f up become "\x" followed by util::append_hex_byte's form of
// the byte. Example: a"b becomes a\"b.
void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            util::append_hex_byte(out, byte);
        } else {
            out += c;
        }
    }
}

// Each reply gets a marker of its type and then its value; the list helper writes aggregate
// elements recursively, with ", " between them.
void describe_into(std::string& out, const Reply& reply) {
    const auto list = [&](std::string_view open, std::string_view close) {
        out += open;
        for (std::size_t i = 0; i < reply.elements.size(); ++i) {
            if (i > 0) out += ", ";
            describe_into(out, reply.elements[i]);
        }
        out += close;
    };
    switch (reply.type) {
    case ReplyType::simple_string:
        out += '+';
        append_escaped(out, reply.text);
        break;
    case ReplyType::simple_error:
        out += '-';
        append_escaped(out, reply.text);
        break;
    case ReplyType::bulk_error:
        out += '!';
        append_escaped(out, reply.text);
        break;
    case ReplyType::integer:
        out += ':';
        out += std::to_string(reply.integer);
        break;
    case ReplyType::bulk_string:
        out += '"';
        append_escaped(out, reply.text);
        out += '"';
        break;
    case ReplyType::nil: out += "nil"; break;
    // Booleans are stored in integer as 0 or 1.
    case ReplyType::boolean: out += reply.integer ? "#t" : "#f"; break;
    case ReplyType::double_number:
        out += ',';
        append_escaped(out, reply.text);
        break;
    case ReplyType::big_number:
        out += '(';
        // Not escaped: the decoder lets only a sign and digits into a big number's text.
        out += reply.text;
        break;
    case ReplyType::verbatim_string:
        out += '=';
        // format is three chars without a terminator, so it is passed as a sized view.
        append_escaped(out, std::string_view(reply.format.data(), reply.format.size()));
        out += ':';
        append_escaped(out, reply.text);
        break;
    case ReplyType::array: list("[", "]"); break;
    case ReplyType::set: list("~[", "]"); break;
    case ReplyType::push: list(">[", "]"); break;
    case ReplyType::map:
        out += '{';
        // Keys and values alternate; the i + 1 bound means an odd trailing element is not printed.
        // Example: three elements print one key and value.
        for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
            if (i > 0) out += ", ";
            describe_into(out, reply.elements[i]);
            out += ": ";
            describe_into(out, reply.elements[i + 1]);
        }
        out += '}';
        break;
    }
}

util::Error type_error(const Reply& reply, std::string_view shape) {
    return util::Error{"a reply of type " + std::string(reply_type_name(reply.type)) + " cannot be read as " +
                       std::string(shape)};
}

// The text of a scalar reply, or nothing for a reply that has none.
std::optional<std::string> scalar_text(Reply& reply) {
    // Moves the text out, so the reply's text is left unspecified afterwards; integers become
    // decimal text, while errors, nil, booleans and aggregates give nothing.
    switch (reply.type) {
    case ReplyType::simple_string:
    case ReplyType::bulk_string:
    case ReplyType::verbatim_string:
    case ReplyType::double_number:
    case ReplyType::big_number: return std::move(reply.text);
    case ReplyType::integer: return std::to_string(reply.integer);
    default: return std::nullopt;
    }
}

// shape only names what the caller wanted in a type error; a scalar with invalid UTF-8 fails
// separately.
util::Result<std::string> checked_text(Reply& reply, std::string_view shape) {
    auto text = scalar_text(reply);
    if (!text) return type_error(reply, shape);
    if (!util::valid_utf8(*text)) return util::Error{"the reply is not valid UTF-8"};
    return std::move(*text);
}

}  // namespace

std::string_view reply_type_name(ReplyType type) {
    switch (type) {
    case ReplyType::simple_string: return "simple-string";
    case ReplyType::simple_error: return "simple-error";
    case ReplyType::integer: return "integer";
    case ReplyType::bulk_string: return "bulk-string";
    case ReplyType::array: return "array";
    case ReplyType::nil: return "nil";
    case ReplyType::boolean: return "boolean";
    case ReplyType::double_number: return "double";
    case ReplyType::big_number: return "big-number";
    case ReplyType::bulk_error: return "bulk-error";
    case ReplyType::verbatim_string: return "verbatim-string";
    case ReplyType::map: return "map";
    case ReplyType::set: return "set";
    case ReplyType::push: return "push";
    }
    // Reached only for a value outside the named enumerators.
    return "unknown";
}

std::string describe_reply(const Reply& reply) {
    std::string out;
    describe_into(out, reply);
    return out;
}

// Lengths are byte counts, so words may hold CR, LF or any byte. Example: {GET, k} gives
// *2\r\n$3\r\nGET\r\n$1\r\nk\r\n.
void encode_command(std::string& out, const Command& command) {
    out += '*';
    append_number(out, command.size());
    out += "\r\n";
    for (const auto& word : command) {
        out += '$';
        append_number(out, word.size());
        out += "\r\n";
        out += word;
        out += "\r\n";
    }
}

std::string encode_command(const Command& command) {
    std::string out;
    encode_command(out, command);
    return out;
}

// ---- decoder ---------------------------------------------------------------

Parser::Parser(Limits limits) : limits_(limits) {}

// Drops every piece of in-progress state, a finished but untaken reply and a latched error, so the
// next feed must start at a reply boundary.
void Parser::reset() {
    stack_.clear();
    elements_ = 0;
    bulk_length_.reset();
    in_streamed_string_ = false;
    done_.reset();
    error_.clear();
}

// Only valid after feed returned complete. Clearing done_ lets the next feed parse again instead
// of returning complete with nothing consumed.
Reply Parser::take() {
    Reply reply = std::move(*done_);
    done_.reset();
    return reply;
}

// Always false, so callers can return fail(...) directly; they tell failure from "not complete
// yet" by checking error_.
bool Parser::fail(std::string message) {
    error_ = "malformed reply: " + std::move(message);
    return false;
}

// A finished value bubbles upward: with no open frame it becomes the whole reply; otherwise it is
// counted, appended, and when its frame's remaining count reaches zero that frame becomes the
// value for its parent. Example: for *2 :1 :2, after :2 remaining is 0, the array pops and, with
// the stack empty, lands in done_.
bool Parser::add_value(Reply value) {
    for (;;) {
        if (stack_.empty()) {
            done_ = std::move(value);
            // The element count is per reply, so the next reply starts from zero.
            elements_ = 0;
            return true;
        }
        Frame& top = stack_.back();
        // elements_ counts nested elements as well, across the whole reply.
        if (++elements_ > limits_.max_elements)
            return fail("more than " + std::to_string(limits_.max_elements) + " elements");
        if (!top.attribute) top.reply.elements.push_back(std::move(value));
        // Streamed frames count up instead of down and end only on ".", where a map's count is
        // checked for pairs.
        if (top.streamed) {
            ++top.remaining;
            return false;
        }
        if (--top.remaining > 0) return false;
        Frame finished = std::move(top);
        stack_.pop_back();
        // An attribute describes the value after it; nothing here needs it.
        if (finished.attribute) return false;
        value = std::move(finished.reply);
    }
}

bool Parser::begin_aggregate(ReplyType type, std::string_view count_text, bool attribute) {
    // Maps and attributes read two elements per counted entry.
    const bool pairs = type == ReplyType::map || attribute;
    // Depth counts every open frame, attributes and streamed strings included.
    if (stack_.size() >= limits_.max_depth) return fail("nested deeper than " + std::to_string(limits_.max_depth));
    // "?" starts a streamed aggregate with no count.
    if (count_text == "?") {
        Frame frame;
        frame.reply.type = type;
        frame.attribute = attribute;
        frame.streamed = true;
        stack_.push_back(std::move(frame));
        return false;
    }
    const auto count = parse_length(count_text);
    if (!count) return fail("bad element count");
    // Only "*-1" is a null; "%-1", "~-1", ">-1" and "|-1" are refused.
    if (*count < 0) {
        if (type != ReplyType::array || attribute) return fail("bad element count");
        return add_value(Reply{});  // the older protocol's null array
    }
    // Checked before doubling: a count within max_elements times two fits in size_t.
    if (static_cast<std::uint64_t>(*count) > limits_.max_elements) {
        return fail("aggregate of " + std::to_string(*count) + " elements is over the limit");
    }
    // Example: "%3" expects six elements, three keys and three values.
    const std::size_t elements = static_cast<std::size_t>(*count) * (pairs ? 2 : 1);
    // "*0" yields an empty array at once; "|0" adds nothing, so the next value is still awaited.
    if (elements == 0) {
        if (attribute) return false;
        Reply empty;
        empty.type = type;
        return add_value(std::move(empty));
    }
    Frame frame;
    frame.reply.type = type;
    frame.remaining = elements;
    frame.attribute = attribute;
    // The count is the peer's word: grow with the elements that actually arrive.
    if (!attribute) frame.reply.elements.reserve(std::min<std::size_t>(elements, 64));
    stack_.push_back(std::move(frame));
    return false;
}

bool Parser::begin_bulk(ReplyType type, std::string_view length_text) {
    // Only "$?" is streamed; "!?" and "=?" reach parse_length and fail.
    if (length_text == "?" && type == ReplyType::bulk_string) {
        if (stack_.size() >= limits_.max_depth) return fail("nested deeper than " + std::to_string(limits_.max_depth));
        Frame frame;
        frame.reply.type = ReplyType::bulk_string;
        frame.streamed = true;
        stack_.push_back(std::move(frame));
        in_streamed_string_ = true;
        return false;
    }
    const auto length = parse_length(length_text);
    if (!length) return fail("bad length");
    // "$-1" is a null; "!-1" and "=-1" are refused.
    if (*length < 0) {
        if (type != ReplyType::bulk_string) return fail("bad length");
        return add_value(Reply{});  // the older protocol's null bulk string
    }
    // The limit is checked before any bytes are read; bulk_length_ then makes feed wait for the
    // payload.
    if (static_cast<std::uint64_t>(*length) > limits_.max_bulk) {
        return fail("string of " + std::to_string(*length) + " bytes is over the limit");
    }
    bulk_length_ = static_cast<std::size_t>(*length);
    bulk_type_ = type;
    return false;
}

// nullopt on failure, false when more input belongs to the reply, true when the reply is complete.
std::optional<bool> Parser::finish_bulk(std::string_view bytes) {
    if (in_streamed_string_) {
        std::string& text = stack_.back().reply.text;
        // Chunks of a streamed string append to the open frame's text, with the running total held
        // to max_bulk.
        if (text.size() + bytes.size() > limits_.max_bulk) {
            fail("streamed string is over the limit");
            return std::nullopt;
        }
        text.append(bytes);
        return false;
    }
    Reply value;
    value.type = bulk_type_;
    if (bulk_type_ == ReplyType::verbatim_string) {
        // The payload must open with a three-byte format and ':'. Example: "=9\r\ntxt:hello\r\n"
        // gives format txt and text hello.
        if (bytes.size() < 4 || bytes[3] != ':') {
            fail("verbatim string without its format");
            return std::nullopt;
        }
        std::copy_n(bytes.begin(), 3, value.format.begin());
        bytes.remove_prefix(4);
    }
    value.text.assign(bytes);
    const bool complete = add_value(std::move(value));
    // add_value returns false both when more is needed and when the element limit fails, so error_
    // decides.
    if (!error_.empty()) return std::nullopt;
    return complete;
}

// Stops as soon as one reply is complete, leaving later bytes unconsumed; a partial line or bulk
// is also left unconsumed, so the caller feeds it again with more data.
Parser::Step Parser::feed(std::string_view data) {
    // A failure is latched, and a finished reply that was not taken blocks further parsing.
    if (!error_.empty()) return {Status::error, 0};
    if (done_) return {Status::complete, 0};
    std::size_t pos = 0;
    for (;;) {
        if (bulk_length_) {
            const std::size_t length = *bulk_length_;
            // The payload and its CRLF must be present in full (seven bytes for "$5"); until then
            // none of it is consumed.
            if (data.size() - pos < length + 2) return {Status::incomplete, pos};
            if (data[pos + length] != '\r' || data[pos + length + 1] != '\n') {
                fail("string not followed by CRLF");
                return {Status::error, pos};
            }
            const std::string_view bytes = data.substr(pos, length);
            pos += length + 2;
            // Cleared before finish_bulk so the next pass reads a header line.
            bulk_length_.reset();
            const auto complete = finish_bulk(bytes);
            if (!complete) return {Status::error, pos};
            if (*complete) return {Status::complete, pos};
            continue;
        }

        const std::size_t eol = data.find("\r\n", pos);
        if (eol == std::string_view::npos) {
            // One byte more than the longest line: a CR whose LF has not come yet.
            if (data.size() - pos > limits_.max_line + 1) {
                fail("line longer than " + std::to_string(limits_.max_line) + " bytes");
                return {Status::error, pos};
            }
            return {Status::incomplete, pos};
        }
        // A found line over the limit is refused even though it is complete.
        if (eol - pos > limits_.max_line) {
            fail("line longer than " + std::to_string(limits_.max_line) + " bytes");
            return {Status::error, pos};
        }
        const std::string_view line = data.substr(pos, eol - pos);
        // pos moves past the CRLF first, so a bad line is counted as consumed.
        pos = eol + 2;
        if (line.empty()) {
            fail("empty line");
            return {Status::error, pos};
        }
        const char kind = line.front();
        const std::string_view rest = line.substr(1);

        // Inside "$?" only ";len" chunk lines may come, and ";0" ends the string. Example:
        // "$?\r\n;4\r\nHell\r\n;1\r\no\r\n;0\r\n" gives "Hello".
        if (in_streamed_string_) {
            if (kind != ';') {
                fail("streamed string interrupted");
                return {Status::error, pos};
            }
            const auto length = parse_length(rest);
            if (!length || *length < 0) {
                fail("bad chunk length");
                return {Status::error, pos};
            }
            if (*length == 0) {
                Reply text = std::move(stack_.back().reply);
                stack_.pop_back();
                in_streamed_string_ = false;
                if (add_value(std::move(text))) return {Status::complete, pos};
            } else if (static_cast<std::uint64_t>(*length) > limits_.max_bulk) {
                fail("streamed string is over the limit");
            } else {
                bulk_length_ = static_cast<std::size_t>(*length);
            }
            // The ";0" path can fail on the element limit inside add_value.
            if (!error_.empty()) return {Status::error, pos};
            continue;
        }

        bool complete = false;
        Reply value;
        switch (kind) {
        case '+':
        case '-':
            value.type = kind == '+' ? ReplyType::simple_string : ReplyType::simple_error;
            value.text.assign(rest);
            complete = add_value(std::move(value));
            break;
        case ':':
            if (const auto number = parse_integer(rest)) {
                value.type = ReplyType::integer;
                value.integer = *number;
                complete = add_value(std::move(value));
            } else {
                fail("bad integer");
            }
            break;
        case '_':
            // The protocol-3 null carries no payload; a default Reply is already nil.
            if (rest.empty())
                complete = add_value(Reply{});
            else
                fail("bad null");
            break;
        case '#':
            if (rest == "t" || rest == "f") {
                value.type = ReplyType::boolean;
                value.integer = rest == "t";
                complete = add_value(std::move(value));
            } else {
                fail("bad boolean");
            }
            break;
        case ',':
            if (const auto number = parse_double(rest)) {
                value.type = ReplyType::double_number;
                value.number = *number;
                // The written form is kept so describe and scalar_text give the server's digits,
                // not a reformatted double.
                value.text.assign(rest);
                complete = add_value(std::move(value));
            } else {
                fail("bad double");
            }
            break;
        case '(':
            if (is_big_number(rest)) {
                value.type = ReplyType::big_number;
                value.text.assign(rest);
                complete = add_value(std::move(value));
            } else {
                fail("bad big number");
            }
            break;
        case '$': complete = begin_bulk(ReplyType::bulk_string, rest); break;
        case '!': complete = begin_bulk(ReplyType::bulk_error, rest); break;
        case '=': complete = begin_bulk(ReplyType::verbatim_string, rest); break;
        case '*': complete = begin_aggregate(ReplyType::array, rest, false); break;
        case '%': complete = begin_aggregate(ReplyType::map, rest, false); break;
        case '~': complete = begin_aggregate(ReplyType::set, rest, false); break;
        case '>': complete = begin_aggregate(ReplyType::push, rest, false); break;
        // Attributes are read like maps and flagged so their elements are dropped.
        case '|': complete = begin_aggregate(ReplyType::map, rest, true); break;
        case '.':
            // Valid only when the innermost frame is a streamed aggregate; a streamed string's
            // frame never reaches here, because its lines are handled above.
            if (!rest.empty() || stack_.empty() || !stack_.back().streamed) {
                fail("end of a streamed aggregate outside one");
                break;
            }
            {
                Frame finished = std::move(stack_.back());
                stack_.pop_back();
                const bool pairs = finished.attribute || finished.reply.type == ReplyType::map;
                // For streamed frames remaining counts elements received, so an odd count means a
                // key came without its value.
                if (pairs && finished.remaining % 2 != 0) {
                    fail("streamed map with a key and no value");
                } else if (!finished.attribute) {
                    complete = add_value(std::move(finished.reply));
                }
            }
            break;
        default: {
            std::string message = "unknown type byte 0x";
            util::append_hex_byte(message, static_cast<unsigned char>(kind));
            fail(message);
        }
        }
        // Errors are checked before completion, since both can be set by one line.
        if (!error_.empty()) return {Status::error, pos};
        if (complete) return {Status::complete, pos};
    }
}

// A one-shot decode: too few bytes is an error here, and the consumed count tells the caller how
// far to advance.
util::Result<std::pair<Reply, std::size_t>> decode_reply(std::string_view data, Limits limits) {
    Parser parser(limits);
    const auto step = parser.feed(data);
    switch (step.status) {
    case Parser::Status::complete: return std::pair{parser.take(), step.consumed};
    case Parser::Status::incomplete: return util::Error{"incomplete reply"};
    case Parser::Status::error: break;
    }
    return util::Error{parser.error()};
}

util::Result<std::optional<std::string>> reply_to_optional_text(Reply reply) {
    // nil is absent, not an error; any other type goes through checked_text.
    if (reply.type == ReplyType::nil) return std::optional<std::string>();
    auto text = checked_text(reply, "text");
    if (!text) return std::move(text).error();
    return std::optional<std::string>(std::move(*text));
}

util::Result<std::vector<std::pair<std::string, std::string>>> reply_to_pairs(Reply reply) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    if (reply.type == ReplyType::nil) return Pairs();
    // A flat array is accepted as the older protocol's form. Example: [a, 1, b, 2] gives (a, 1)
    // and (b, 2).
    if (reply.type != ReplyType::map && reply.type != ReplyType::array)
        return type_error(reply, "field and value pairs");
    // For a map the count is always even; this check matters for arrays.
    if (reply.elements.size() % 2 != 0) {
        return util::Error{"an array of " + std::to_string(reply.elements.size()) +
                           " elements cannot be read as field and value pairs"};
    }
    Pairs pairs;
    pairs.reserve(reply.elements.size() / 2);
    for (std::size_t i = 0; i < reply.elements.size(); i += 2) {
        auto field = checked_text(reply.elements[i], "a field");
        if (!field) return std::move(field).error();
        auto value = checked_text(reply.elements[i + 1], "a value");
        if (!value) return std::move(value).error();
        pairs.emplace_back(std::move(*field), std::move(*value));
    }
    return pairs;
}

util::Result<std::vector<std::optional<std::string>>> reply_to_optional_texts(Reply reply) {
    using Texts = std::vector<std::optional<std::string>>;
    if (reply.type == ReplyType::nil) return Texts();
    // A nil element becomes an absent entry; any other non-text element fails the whole list.
    if (reply.type != ReplyType::array && reply.type != ReplyType::set) return type_error(reply, "a list of texts");
    Texts texts;
    texts.reserve(reply.elements.size());
    for (auto& element : reply.elements) {
        if (element.type == ReplyType::nil) {
            texts.emplace_back();
            continue;
        }
        auto text = checked_text(element, "text");
        if (!text) return std::move(text).error();
        texts.emplace_back(std::move(*text));
    }
    return texts;
}

}  // namespace quorvex::redis
