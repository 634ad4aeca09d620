/*
 * Writes JSON values as text in three layouts and parses text back under a nesting limit. Reading
 * runs from read_json through parse_json, which puts the source's name into parse errors, to
 * parse_json_bounded, which does the parsing.
 */
#include "common/json_forms.hpp"

#include "common/error.hpp"
#include "common/files.hpp"

namespace pelmora {

namespace {
// Invalid UTF-8 in a string becomes U+FFFD; the library's default handler would throw.
constexpr auto REPLACE = nlohmann::detail::error_handler_t::replace;

// Appends to out recursively, as dump has no one-line form with these spaces: {"a":[1,2]} comes
// out as {"a": [1, 2]}.
void _line(const ojson& j, std::string& out) {
    if (j.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            // Wrapping the key as a JSON string adds its quotes and escapes.
            out += ojson(it.key()).dump(-1, ' ', false, REPLACE);
            out += ": ";
            _line(it.value(), out);
        }
        out += '}';
    } else if (j.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& v : j) {
            if (!first) out += ", ";
            first = false;
            _line(v, out);
        }
        out += ']';
    } else {
        out += j.dump(-1, ' ', false, REPLACE);
    }
}
}  // namespace

std::string json_indent(const ojson& j, int indent) {
    return j.dump(indent, ' ', false, REPLACE);
}

std::string json_line(const ojson& j) {
    std::string out;
    _line(j, out);
    return out;
}

std::string json_ascii(const ojson& j) {
    return j.dump(-1, ' ', true, REPLACE);
}

ojson parse_json_bounded(const std::string& text) {
    // Nesting is refused while parsing: copying or walking a value nested thousands deep would
    // exhaust the stack.
    const ojson::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t, ojson&) {
        // The outermost value has depth 0, so a value at depth 64 passes and one at 65 ends the
        // parse by throwing.
        if (depth > MAX_JSON_DEPTH)
            throw InvalidArgument("JSON の入れ子が深すぎる（" + std::to_string(MAX_JSON_DEPTH) +
                                  " 段まで）");
        return true;
    };
    return ojson::parse(text, limit);
}

ojson parse_json(const std::string& text, const std::string& what) {
    try {
        return parse_json_bounded(text);
    } catch (const InvalidArgument& e) {
        // The depth message is kept behind the name, while the parser's own wording below is
        // dropped.
        throw Error(what + ": " + e.what());
    } catch (const nlohmann::json::exception&) {
        throw Error(what + " が正しい JSON ではない");
    }
}

ojson read_json(const std::filesystem::path& path) {
    return parse_json(read_file(path), path.string());
}

}  // namespace pelmora
