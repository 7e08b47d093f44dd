#pragma once
// Named notifications: name -> handlers, delivered synchronously on the posting thread, with an
// optional filter on the posted object.
#include "platform/ObserverList.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // An empty name observes every notification; a valid objectFilter only posts of that object.
    quint64 addObserver(const QString& name, Handler handler, const QVariant& objectFilter = {});
    void removeObserver(quint64 token);
    void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});

private:
    ObserverList<const Notification&> observers_;
};

// Removes its registration when it goes away.
class NotificationRegistration {
public:
    NotificationRegistration() = default;
    NotificationRegistration(const QString& name, NotificationCenter::Handler handler,
                             const QVariant& objectFilter = {},
                             NotificationCenter& center = NotificationCenter::defaultCenter())
        : center_(&center), token_(center.addObserver(name, std::move(handler), objectFilter)) {}
    ~NotificationRegistration() { reset(); }
    NotificationRegistration(NotificationRegistration&& o) noexcept : center_(o.center_), token_(o.token_) { o.token_ = 0; }
    NotificationRegistration& operator=(NotificationRegistration&& o) noexcept
    {
        if (this != &o) {
            reset();
            center_ = o.center_;
            token_ = o.token_;
            o.token_ = 0;
        }
        return *this;
    }
    void reset()
    {
        if (token_ && center_)
            center_->removeObserver(token_);
        token_ = 0;
    }

private:
    NotificationCenter* center_ = nullptr;
    quint64 token_ = 0;
};
