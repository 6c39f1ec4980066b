/*
 * Builds the document in one string, with a stack of open containers giving the depth and telling
 * whether a comma is due. In an object, key places the comma and line break; in an array,
 * beforeValue does, and each value method calls it first. Callers keep the order: a key before
 * each member's value, one end call for each begin, and finish last.
 */
#include "base/json_writer.hpp"

namespace tarn::json {

void IndentedWriter::newline() {
    out_ += '\n';
    out_.append(2 * open_.size(), ' ');
}

// An array element starts its own line; an object member's value follows its key.
void IndentedWriter::beforeValue() {
    if (open_.empty() || open_.back().object) return;
    if (!open_.back().empty) out_ += ',';
    open_.back().empty = false;
    newline();
}

IndentedWriter& IndentedWriter::beginObject() {
    beforeValue();
    out_ += '{';
    // Pushed only after beforeValue, which has to place the comma and indentation by the parent's
    // level.
    open_.push_back({true});
    return *this;
}

IndentedWriter& IndentedWriter::beginArray() {
    beforeValue();
    out_ += '[';
    open_.push_back({false});
    return *this;
}

IndentedWriter& IndentedWriter::close(char bracket) {
    const bool empty = open_.back().empty;
    open_.pop_back();
    // The level is already popped, so the bracket lines up with the line that opened it. An empty
    // container skips the line break and stays {} or [].
    if (!empty) newline();
    out_ += bracket;
    return *this;
}

IndentedWriter& IndentedWriter::endObject() { return close('}'); }
IndentedWriter& IndentedWriter::endArray() { return close(']'); }

IndentedWriter& IndentedWriter::key(std::string_view name) {
    if (!open_.back().empty) out_ += ',';
    open_.back().empty = false;
    newline();
    appendString(out_, name, html_);
    out_ += ": ";
    return *this;
}

// Goes through number because the literal is written without quotes.
IndentedWriter& IndentedWriter::null() { return number("null"); }

IndentedWriter& IndentedWriter::string(std::string_view value) {
    beforeValue();
    appendString(out_, value, html_);
    return *this;
}

IndentedWriter& IndentedWriter::boolean(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
    return *this;
}

IndentedWriter& IndentedWriter::integer(std::int64_t value) {
    beforeValue();
    out_ += std::to_string(value);
    return *this;
}

IndentedWriter& IndentedWriter::number(std::string_view literal) {
    beforeValue();
    out_ += literal;
    return *this;
}

std::string IndentedWriter::finish() {
    out_ += '\n';
    // Gives the buffer away, so the writer is spent after this call.
    return std::move(out_);
}

}  // namespace tarn::json
