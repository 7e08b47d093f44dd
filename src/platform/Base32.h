#pragma once
// Base-32 of RFC 4648 (alphabet A-Z2-7, "=" padding).
#include <QByteArray>
#include <QString>
#include <optional>

namespace Base32 {
QString encode(const QByteArray& data, bool lowerCase = false, bool padding = true);
// Accepts either letter case; padding is optional. Nothing for any other character.
std::optional<QByteArray> decode(const QString& text);
}
