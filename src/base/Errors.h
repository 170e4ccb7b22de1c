#pragma once
// Error kinds of the server. The message text is what reaches the app.
#include <stdexcept>
#include <string>

namespace tms {

// A failure with a message for the caller (the app, the log or a message box).
class AppError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An error reported by the database server (its own text), or one the server
// treats as a database failure ("Nenhum foi adicionado.", "Conta não encontrada!").
class DatabaseError : public AppError {
  public:
    explicit DatabaseError(const std::string& message, long code = 0)
        : AppError(message), code_(code) {}
    // The first Firebird error code (isc_...), 0 when not from Firebird.
    long code() const { return code_; }

  private:
    long code_;
};

// A value that cannot be converted to the type asked for (a NULL read strictly,
// "abc" as an integer, a parameter below its range).
class ConversionError : public AppError {
  public:
    using AppError::AppError;
};

// A file that cannot be read or written; the message names the file.
class FileError : public AppError {
  public:
    using AppError::AppError;
};

// "'abc' is not a valid integer value": the text of a failed whole-number conversion.
std::string invalidIntegerMessage(const std::string& text);

}  // namespace tms
