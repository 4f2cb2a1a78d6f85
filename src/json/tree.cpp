/*
 * Prints nlohmann::json trees as compact or indented JSON text, and builds such trees from text by
 * pulling values off a Reader. dump_at recurses once per value; containers write their members
 * with comma separators and, when indent is non-negative, start each member and the closing
 * bracket on a new line. read_tree picks its branch from Reader::peek and recurses into objects
 * and arrays through a Cursor. Since the reader keeps its first error, a false return simply
 * unwinds every level. parse_tree also requires that only whitespace follow the value.
 */
#include "json/tree.hpp"

namespace quorvex::json {
namespace {

// Starts a line at the given nesting level; with indent 2 and level 3 it writes a newline and six
// spaces.
void newline(std::string& out, int indent, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * level), ' ');
}

void dump_at(std::string& out, const nlohmann::json& v, int indent, int level) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null:
    // Discarded values have no JSON text and print as null, as binary values do below.
    case T::discarded: out.append("null"); return;
    case T::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
    case T::number_unsigned: append_integer(out, v.get<std::uint64_t>()); return;
    case T::number_integer: append_integer(out, v.get<std::int64_t>()); return;
    case T::number_float: util::append_json_number(out, v.get<double>()); return;
    case T::string: append_string(out, v.get_ref<const std::string&>()); return;
    case T::binary: out.append("null"); return;
    case T::array: {
        // Empty containers print as [] even in pretty form, with no line between the brackets.
        if (v.empty()) {
            out.append("[]");
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out.push_back(',');
            first = false;
            if (indent >= 0) newline(out, indent, level + 1);
            dump_at(out, item, indent, level + 1);
        }
        // The closing bracket stands at the container's own level, one below its members.
        if (indent >= 0) newline(out, indent, level);
        out.push_back(']');
        return;
    }
    case T::object: {
        if (v.empty()) {
            out.append("{}");
            return;
        }
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            if (indent >= 0) newline(out, indent, level + 1);
            append_string(out, it.key());
            out.append(indent >= 0 ? ": " : ":");
            dump_at(out, it.value(), indent, level + 1);
        }
        if (indent >= 0) newline(out, indent, level);
        out.push_back('}');
        return;
    }
    }
}

}  // namespace

void dump_tree(std::string& out, const nlohmann::json& value, int indent) { dump_at(out, value, indent, 0); }

std::string dump_tree(const nlohmann::json& value, int indent) {
    std::string out;
    dump_at(out, value, indent, 0);
    return out;
}

bool read_tree(Reader& r, nlohmann::json& out) {
    switch (r.peek()) {
    case Kind::null: out = nullptr; return r.read_null();
    case Kind::boolean: {
        bool b = false;
        if (!r.read_bool(b)) return false;
        out = b;
        return true;
    }
    case Kind::number: {
        Number n;
        if (!r.read_number(n)) return false;
        // Signedness is kept: 5 becomes number_unsigned and -5 number_integer, so both print back
        // unchanged.
        if (n.type == Number::unsigned_int) out = n.u;
        else if (n.type == Number::signed_int) out = n.i;
        else out = n.f;
        return true;
    }
    case Kind::string: {
        std::string s;
        if (!r.read_string(s)) return false;
        out = std::move(s);
        return true;
    }
    case Kind::object: {
        out = nlohmann::json::object();
        Cursor c;
        if (!r.begin_object(c)) return false;
        std::string_view key;
        int state;
        while ((state = r.next_key(c, key)) == 1) {
            // A repeated key keeps its last value.
            nlohmann::json& slot = out[std::string(key)];
            if (!read_tree(r, slot)) return false;
        }
        // Only 0 (the object closed) is success; -1 means the reader already failed.
        return state == 0;
    }
    case Kind::array: {
        out = nlohmann::json::array();
        Cursor c;
        if (!r.begin_array(c)) return false;
        int state;
        while ((state = r.next_element(c)) == 1) {
            // The element is appended as null and filled in place, so the nested read writes
            // straight into the array.
            out.push_back(nullptr);
            if (!read_tree(r, out.back())) return false;
        }
        return state == 0;
    }
    // Input that ends where a value should start gets its own message, apart from a byte no value
    // can begin with.
    case Kind::end: return r.fail("EOF while parsing a value");
    case Kind::invalid: break;
    }
    return r.fail("expected value");
}

util::Result<nlohmann::json> parse_tree(std::string_view text) {
    Reader r(text);
    nlohmann::json value;
    // error() adds the line and column at which the reader stopped.
    if (!read_tree(r, value) || !r.expect_end()) return util::Error{r.error()};
    return value;
}

}  // namespace quorvex::json
