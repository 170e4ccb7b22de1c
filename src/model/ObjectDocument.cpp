/*
 * Converts between the model's records and JSON text in both directions. Going out, JsonWriter
 * appends text directly and places commas by a single flag, leaning on appendJsonString for
 * strings and on toJsonText for other values. Coming in, parseClientJson limits the nesting before
 * it builds the document, and DocReader then copies members into fields one by one, checking the
 * kind of each. A failed read throws at once, so fields read before it keep their new values.
 */
#include "model/ObjectDocument.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/Errors.h"
#include "base/Text.h"

namespace tms {

Json jsonNumber(double v) {
    // The bound lies just under 2^53 (about 9.007e15), up to which a double holds every integer
    // exactly, and keeps the cast in range. So 17.0 becomes 17, while 2.5, 1e20 and NaN stay
    // doubles.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15)
        return static_cast<int64_t>(v);
    return v;
}

Json dateTimeToJson(const DateTime& dt) {
    if (dt.isZero()) return nullptr;
    return toIso8601(dt);
}

Json parseClientJson(std::string_view text) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        // Brackets inside a string are text and must not count: {"a":"[["} has depth 1. The
        // escaped flag keeps \" from ending the string early.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The 64th open level passes and the 65th throws, before the parser has built
            // anything.
            if (++depth > kMaxJsonDepth)
                throw ConversionError("JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                                      " levels");
        } else if (c == ']' || c == '}') {
            // Surplus closing brackets may take the depth below zero; the parse that follows
            // rejects such text.
            --depth;
        }
    }
    return Json::parse(text);
}

std::string toJsonText(const Json& j) {
    // The indent of -1 puts everything on one line; the replace handler writes U+FFFD for invalid
    // bytes where the library's default would throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string toAsciiJsonText(const Json& j) {
    return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool appendJsonString(std::string& out, std::string_view text) {
    // What each byte needs: nothing, an escape, or a look at the character it starts.
    static constexpr auto kNeeds = [] {
        std::array<char, 256> a{};
        for (int c = 0; c < 0x20; ++c) a[c] = 'e';
        a['"'] = a['\\'] = 'e';
        for (int c = 0x80; c < 0x100; ++c) a[c] = 'u';
        return a;
    }();
    const size_t start = out.size();
    out.reserve(start + text.size() + text.size() / 8 + 2);
    out += '"';
    size_t plain = 0;  // where the bytes not yet copied begin
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (kNeeds[c] == 0) {
            ++i;
        } else if (kNeeds[c] == 'u') {
            // Multi-byte characters are checked but stay in the pending run, copied unchanged. A
            // length of 0 means invalid UTF-8, and cutting back to start also removes the opening
            // quote and any run already copied.
            size_t n = utf8CharBytes(text, i);
            if (n == 0) {
                out.resize(start);
                return false;
            }
            i += n;
        } else {
            // Bytes that need no escape are copied as one run when an escape interrupts them. For
            // a"b this copies a, the switch writes \", and the append after the loop copies b.
            out.append(text, plain, i - plain);
            plain = ++i;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default: {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                }
            }
        }
    }
    out.append(text, plain, std::string_view::npos);
    out += '"';
    return true;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    // Going through text() puts the comma before the name. Setting first_ again afterwards keeps a
    // comma from landing between the colon and the value.
    text(name);
    out_ += ':';
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::number(int64_t v) {
    separate();
    // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
    // room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out_.append(digits, end);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::text(std::string_view v) {
    separate();
    // On failure appendJsonString has left out_ as it was, so the fallback, which replaces the
    // invalid bytes, can simply be appended.
    if (!appendJsonString(out_, v)) out_ += toJsonText(Json(std::string(v)));
    return *this;
}

JsonWriter& JsonWriter::value(const Json& v) {
    separate();
    out_ += toJsonText(v);
    return *this;
}

DocReader::DocReader(const Json& j, std::string className)
    : j_(j), className_(std::move(className)) {
    if (!j_.is_object())
        throw ConversionError(
            "A JSON object is expected for " + className_ + ", got " +
            (j_.is_null() ? std::string("nothing") : toJsonText(j_).substr(0, 100)));
}

const Json* DocReader::find(const char* member) const {
    auto it = j_.find(member);  // exact, case-sensitive
    // Null here means the member is absent; a member holding JSON null is found, and each reader
    // decides what that means.
    return it == j_.end() ? nullptr : &*it;
}

void DocReader::wrongKind(const char* member, const char* expected) const {
    throw ConversionError("Member \"" + std::string(member) + "\" of " + className_ + " must be " +
                          expected);
}

void DocReader::integer(const char* member, int32_t& field) const {
    const Json* v = find(member);
    if (!v) return;
    // Only numbers written as integers pass: 5.0 is refused although it is whole, and so is
    // 2147483648, one above the range. Both end in the same error.
    if (v->is_number_integer()) {
        auto n = v->get<int64_t>();
        if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
            field = static_cast<int32_t>(n);
            return;
        }
    }
    wrongKind(member, "a 32-bit integer");
}

void DocReader::number(const char* member, double& field) const {
    const Json* v = find(member);
    if (!v) return;
    // wrongKind does not return, so the field keeps its value on an error. Integers are accepted
    // here too.
    if (!v->is_number()) wrongKind(member, "a number");
    field = v->get<double>();
}

void DocReader::text(const char* member, std::string& field) const {
    const Json* v = find(member);
    if (!v) return;
    if (!v->is_string()) wrongKind(member, "a string");
    field = v->get<std::string>();
}

void DocReader::boolean(const char* member, bool& field) const {
    const Json* v = find(member);
    if (!v) return;
    if (!v->is_boolean()) wrongKind(member, "true or false");
    field = v->get<bool>();
}

void DocReader::dateTime(const char* member, DateTime& field) const {
    const Json* v = find(member);
    if (!v) return;
    // Null gives the zero date, the counterpart of what dateTimeToJson writes.
    if (v->is_null()) {
        field = DateTime{};
        return;
    }
    if (!v->is_string()) wrongKind(member, "a date-time text");
    field = fromIso8601(v->get<std::string>());
}

void DocReader::object(const char* member,
                       const std::function<void(const DocReader&)>& read) const {
    const Json* v = find(member);
    // Null counts as absent: the callback is not run and the owner's object stays untouched.
    if (!v || v->is_null()) return;
    if (!v->is_object()) wrongKind(member, "an object");
    read(DocReader(*v, className_ + "." + member));
}

void DocReader::array(const char* member, const std::string& elementClass,
                      const std::function<void(const DocReader&)>& readElement) const {
    const Json* v = find(member);
    if (!v || v->is_null()) return;
    if (!v->is_array()) wrongKind(member, "an array");
    // Entries are read in order, and one that is not an object throws after the earlier ones were
    // already handed to the callback.
    for (const auto& e : *v) readElement(DocReader(e, elementClass));
}

}  // namespace tms
