#pragma once
// Object documents: the JSON form in which the order model and the waiter record
// travel. Members are the property names in lower case, in declaration order;
// reading matches names exactly, leaves absent members as they are, ignores
// unknown ones and fails on a member of the wrong JSON kind.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/DateTime.h"

namespace tms {

using Json = nlohmann::ordered_json;

// A JSON number for a floating value: integral values without a fraction (17, not
// 17.0), as the app's JSON library writes them.
Json jsonNumber(double v);
// ISO 8601 text with milliseconds and the server's offset; null for the zero date.
Json dateTimeToJson(const DateTime& dt);
// Deepest nesting of arrays and objects accepted in JSON from a client (an order
// document needs 4). Every walk over a parsed document recurses once per level.
constexpr int kMaxJsonDepth = 64;
// Parses JSON text that came from a client. The nesting is checked first, by a flat
// scan: deeper than kMaxJsonDepth throws ConversionError. Text that is not JSON
// throws Json::parse_error.
Json parseClientJson(std::string_view text);

// Compact JSON text; invalid UTF-8 never throws (it cannot occur in our texts).
std::string toJsonText(const Json& j);
// The same with every character above 127 written as a \u escape (log lines).
std::string toAsciiJsonText(const Json& j);
// Appends text as a JSON string, exactly as toJsonText writes it, in one pass with no
// copy (an answer's document, sent as a string). False, nothing appended, when the
// text is not UTF-8.
bool appendJsonString(std::string& out, std::string_view text);

// Writes JSON text straight into a string, value after value: the text toJsonText
// gives for the same document, without building the document (for a list of a few
// dozen rows that costs more than reading them from the database). The caller keeps
// the nesting right; commas are placed as values follow each other.
class JsonWriter {
  public:
    JsonWriter& beginArray() { return open('['); }
    JsonWriter& endArray() { return close(']'); }
    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& endObject() { return close('}'); }
    // An object's member name; its value is what is written next.
    JsonWriter& key(std::string_view name);
    JsonWriter& number(int64_t v);
    JsonWriter& boolean(bool v);
    JsonWriter& text(std::string_view v);
    // Any other value, as toJsonText writes it (a number through jsonNumber, null).
    JsonWriter& value(const Json& v);
    std::string take() { return std::move(out_); }

  private:
    void separate() {
        if (!first_) out_ += ',';
        first_ = false;
    }
    JsonWriter& open(char c) {
        separate();
        out_ += c;
        first_ = true;
        return *this;
    }
    JsonWriter& close(char c) {
        out_ += c;
        first_ = false;
        return *this;
    }
    std::string out_;
    bool first_ = true;  // nothing written yet at this level (or a key just written)
};

// The JSON text of a record of the model (one with writeDocument).
template <class Record>
std::string documentText(const Record& record) {
    JsonWriter w;
    record.writeDocument(w);
    return w.take();
}

// Reads the members of one JSON object into a record. Every failure is a
// ConversionError naming the member. Keeps a reference to the JSON it reads: the
// JSON must outlive the reader (never pass a temporary to a named reader).
class DocReader {
  public:
    // Throws ConversionError when j is not a JSON object. Does not copy j.
    DocReader(const Json& j, std::string className);

    void integer(const char* member, int32_t& field) const;
    void number(const char* member, double& field) const;
    void text(const char* member, std::string& field) const;
    void boolean(const char* member, bool& field) const;
    void dateTime(const char* member, DateTime& field) const;
    // A nested object document, read into the owner's existing object.
    void object(const char* member, const std::function<void(const DocReader&)>& read) const;
    // A list: one new element per array entry, read by the callback.
    void array(const char* member, const std::string& elementClass,
               const std::function<void(const DocReader&)>& readElement) const;

  private:
    const Json* find(const char* member) const;
    [[noreturn]] void wrongKind(const char* member, const char* expected) const;
    const Json& j_;
    std::string className_;
};

}  // namespace tms
