#pragma once
// A failure as a value: its text (with the context the caller needs, never a secret) and, where
// the system gave one, the error number. LKResult<T> carries either the value or the error and
// must be looked at; its reading side matches std::optional so `if (auto v = f())` still reads.
#include <QString>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

class LKError {
public:
    explicit LKError(QString text, int code = 0) : text_(std::move(text)), code_(code) {}
    // The text of a system error number ("No space left on device"). Read errno into it before
    // building the context: LKError::fromErrno(errno).withContext(...).
    static LKError fromErrno(int code) { return LKError(QString::fromLocal8Bit(std::strerror(code)), code); }

    const QString& text() const { return text_; }
    // The system error number, 0 when there is none.
    int code() const { return code_; }
    // The same failure with where it happened in front: "context: text".
    LKError withContext(const QString& context) const { return LKError(context + QStringLiteral(": ") + text_, code_); }

private:
    QString text_;
    int code_ = 0;
};

template <typename T>
class [[nodiscard]] LKResult {
public:
    LKResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    LKResult(LKError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }
    template <typename U>
    T value_or(U&& other) const { return has_value() ? value() : T(std::forward<U>(other)); }
    // Only after a failure.
    const LKError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, LKError> state_;
};

// A step that answers only whether it worked: LKResult<void>{} is success.
template <>
class [[nodiscard]] LKResult<void> {
public:
    LKResult() = default;
    LKResult(LKError error) : error_(std::move(error)) {}

    bool has_value() const { return !error_; }
    explicit operator bool() const { return has_value(); }
    const LKError& error() const { return *error_; }

private:
    std::optional<LKError> error_;
};
