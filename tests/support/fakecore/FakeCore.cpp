// A fake MLDonkey core for the P2P agent's tests. It listens on 127.0.0.1, speaks the subset of the
// GUI protocol (version 41) that the agent uses, checks the login, lets added files progress to
// finished, answers searches from a script and misbehaves when told to. Where the real core's
// encoder does something the agent must follow, so does this one: magnet links named by their
// base32 hash in upper case, shown as a placeholder (named by the hash, size 1) that gives way to
// a new file id; progress alone as "file downloaded" (46); pause, resume and rename answered a
// moment later, and renames not echoed for BitTorrent files; a link message after each result; a
// file done first said downloaded (2) while it lies in temp/, then shared (3) once moved into
// place (at once, or after its "commit-delay"), and from then on left out of its lists.
//
//   larkspan_fakecore [--port N] [--user U] [--password P] [--script FILE] [--tick MS] [--steps N]
//                     [--size BYTES]
//
// Standard output: "LISTENING <port>", then one line per event ("LOGIN ok admin", "URL <text>",
// "SWITCH <id> <0|1>" (and "ANSWERED SWITCH <id> <0|1>" as the answer goes out), "REMOVE <id>", "RENAME <id> <name>", "SEARCH <kw>|<min>|<max>|<format>", ...).
// Standard input, one command a line: silence, talk, disconnect, truncated, midframe,
// negative-length, oversized-length, long-strings, server, quit.
// The script holds one search result a line: keywords<TAB>name<TAB>size<TAB>hash<TAB>sources<TAB>done.
//
// Started with "-gui_port" among its arguments it stands in for the core program mlnet (see
// runAsMlnet below).
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>
#include <QUrlQuery>
#include <QtEndian>
#include <QDir>
#include <QProcessEnvironment>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Where the events go: standard output, or the event log when the program stands in for mlnet.
FILE* g_events = stdout;

void say(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), g_events);
    std::fflush(g_events);
}

// ---- encoding, written independently of the program's own codec

struct Out {
    QByteArray b;
    Out& i8(int v) { b.append(char(v)); return *this; }
    Out& i16(int v) { char x[2]; qToLittleEndian<quint16>(quint16(v), x); b.append(x, 2); return *this; }
    Out& i32(qint64 v) { char x[4]; qToLittleEndian<quint32>(quint32(v), x); b.append(x, 4); return *this; }
    Out& i64(qint64 v) { char x[8]; qToLittleEndian<qint64>(v, x); b.append(x, 8); return *this; }
    Out& str(const QByteArray& s)
    {
        if (s.size() >= 0xFFFF) {
            i16(0xFFFF);
            i32(s.size());
        } else {
            i16(int(s.size()));
        }
        b.append(s);
        return *this;
    }
    Out& str(const QString& s) { return str(s.toUtf8()); }
    // The core writes a rate as its integer part, a dot and its hundredths without padding.
    Out& rate(double r)
    {
        const qint64 whole = qint64(r);
        return str(QStringLiteral("%1.%2").arg(whole).arg(qint64((r - double(whole)) * 100.0)));
    }
};

QByteArray frame(int opcode, const QByteArray& payload)
{
    Out o;
    o.i32(payload.size() + 2).i16(opcode);
    o.b.append(payload);
    return o.b;
}

struct In {
    QByteArray d;
    qsizetype p = 0;
    bool bad = false;
    bool need(qsizetype n)
    {
        if (bad || p + n > d.size()) {
            bad = true;
            return false;
        }
        return true;
    }
    qint64 i8() { return need(1) ? qint8(d.at(p++)) : 0; }
    qint64 i16() { if (!need(2)) return 0; auto v = qFromLittleEndian<qint16>(d.constData() + p); p += 2; return v; }
    qint64 i32() { if (!need(4)) return 0; auto v = qFromLittleEndian<qint32>(d.constData() + p); p += 4; return v; }
    QByteArray str()
    {
        qint64 n = quint16(i16());
        if (n == 0xFFFF)
            n = quint32(i32());
        if (!need(n))
            return {};
        QByteArray s = d.mid(p, n);
        p += n;
        return s;
    }
};

struct File {
    qint32 id = 0;
    QString uid;
    QString name;
    qint64 size = 0;
    qint64 downloaded = 0;
    int state = 0; // 0 downloading, 1 paused, 2 downloaded (not moved yet), 3 shared (moved), 4 cancelled
    double rate = 0.0;
    bool bt = false;
    bool placeholder = false;
    QString realName;
    int sources = 3; // a file without sources does not move
    bool committed = false; // a finished file moved to incoming/files (state 3)
};

struct Result {
    QString keywords, name, hash;
    qint64 size = 0, sources = 0;
    bool done = false;
};

class FakeCore : public QObject {
public:
    QString user = QStringLiteral("admin");
    QString password;
    int steps = 5;
    qint64 defaultSize = 1000000;
    QList<Result> script;
    // tells of a server right after the login, as a core with a server list does
    bool announceServer = false;
    // as the real core with a magnet link of HTTP trackers: the file made from the metadata has
    // none of them (0 sources) until a "tracker <file> <url>..." command gives them back
    bool dropMagnetTrackers = false;
    // the console's "save" is not followed (a core killed before it saved)
    bool ignoreSave = false;
    // a finished file is moved this long after it said it is done; 0: at once
    int commitDelayMs = 0;

    // ---- the core's own folder (only when it stands in for mlnet)
    // As the real core keeps them: the list of files in files.ini, saved at its start and then
    // only from time to time (Stale) or, for a well-behaved stand-in, at every change (Current);
    // each file's bytes in temp/ as they arrive, moved to incoming/files when the file is done;
    // the .torrent of each BitTorrent file in torrents/downloads, which refuses another torrent of
    // that name. None keeps nothing on disk.
    enum class Persist { None, Stale, Current };
    Persist persist = Persist::None;
    QString dir;
    // Progress ("file downloaded") goes out at most this often; 0: at every tick.
    int progressEveryMs = 0;

    void restoreFromSave()
    {
        if (persist == Persist::None)
            return;
        QFile f(dir + QStringLiteral("/files.ini"));
        if (f.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : f.readAll().split('\n')) {
                const QList<QByteArray> c = line.split('\t');
                if (c.size() < 10)
                    continue;
                File x;
                x.id = qint32(c[0].toLong());
                x.uid = QString::fromUtf8(c[1]);
                x.name = QString::fromUtf8(c[2]);
                x.size = c[3].toLongLong();
                x.state = c[4].toInt();
                x.bt = c[5] == "1";
                // As the real core: a placeholder brought back from the list is a file of size 1
                // that no longer waits for any metadata; it never moves, and the link given again
                // finds it there.
                if (c[6] == "1")
                    x.sources = 0;
                x.realName = QString::fromUtf8(c[7]);
                // as the real core: what the list said was done, as far as the temporary file
                // still holds it (bytes fetched since the save count again only once checked)
                x.downloaded = x.state == 2 ? x.size : qMin(c[8].toLongLong(), QFileInfo(tempPath(x)).size());
                x.committed = c[9].trimmed() == "1";
                files_.append(x);
                lastID_ = qMax(lastID_, x.id);
                say(QStringLiteral("RESTORED %1 %2 %3").arg(x.id).arg(x.uid).arg(x.downloaded));
                // done but not moved when the list was saved: moved at the next round, whatever
                // the temporary file still holds
                if (x.state == 2 && !x.committed)
                    scheduleCommit(x.id);
            }
        }
        save();
    }

    void save()
    {
        if (persist == Persist::None)
            return;
        QByteArray out;
        // as the real core: a file moved into place is shared, no longer one of its downloads
        for (const File& x : std::as_const(files_)) {
            if (x.state == 3)
                continue;
            out += (QStringList{QString::number(x.id), x.uid, x.name, QString::number(x.size), QString::number(x.state),
                                QString::number(int(x.bt)), QString::number(int(x.placeholder)), x.realName,
                                QString::number(x.downloaded), QString::number(int(x.committed))}
                        .join(QLatin1Char('\t'))
                    + QLatin1Char('\n'))
                       .toUtf8();
        }
        QSaveFile f(dir + QStringLiteral("/files.ini"));
        if (f.open(QIODevice::WriteOnly) && f.write(out) == out.size() && f.commit())
            say(QStringLiteral("SAVED %1").arg(files_.size()));
    }

    void loadScript(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> c = line.split('\t');
            if (c.size() >= 6)
                script.append({QString::fromUtf8(c[0]), QString::fromUtf8(c[1]), QString::fromUtf8(c[3]),
                               c[2].toLongLong(), c[4].toLongLong(), c[5].trimmed() == "1"});
        }
    }

    bool listen(quint16 port)
    {
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { accept(); });
        if (!server_.listen(QHostAddress::LocalHost, port))
            return false;
        QObject::connect(&tick_, &QTimer::timeout, this, [this] { tick(); });
        QObject::connect(&progress_, &QTimer::timeout, this, [this] { progress(); });
        say(QStringLiteral("LISTENING %1").arg(server_.serverPort()));
        return true;
    }

    void setTick(int ms) { tick_.setInterval(ms); }
    // Logins checked against users.ini as the real core keeps it: the admin's MD4, blank for a
    // core that never had a password; written at the start and at each useradd.
    bool usersFile = false;
    QByteArray adminMd4;

    static QByteArray md4(const QString& text)
    {
        return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md4).toHex().toUpper();
    }

    void loadUsers()
    {
        usersFile = true;
        QFile f(dir + QStringLiteral("/users.ini"));
        adminMd4 = md4(QString());
        if (f.open(QIODevice::ReadOnly)) {
            // as the real core's reader: a bare value that begins with a digit is a number, and
            // a number followed by letters is a syntax error that stops the core
            const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("user_name = admin\\s+user_pass = (\"?)([0-9A-Fa-f]{32})(\"?)"))
                                                  .match(QString::fromUtf8(f.readAll()));
            if (m.hasMatch() && m.captured(1).isEmpty() && m.captured(2).at(0).isDigit()) {
                say(QStringLiteral("USERS corrupt"));
                std::fputs("Syntax error while parsing file users.ini\n", stdout);
                std::fflush(stdout);
                std::fflush(g_events);
                ::_exit(70);
            }
            if (m.hasMatch())
                adminMd4 = m.captured(2).toUpper().toLatin1();
            say(QStringLiteral("USERS admin %1").arg(adminMd4 == md4(QString()) ? QStringLiteral("blank") : QStringLiteral("set")));
        } else {
            say(QStringLiteral("USERS none"));
        }
        saveUsers();
    }

    void saveUsers()
    {
        QSaveFile f(dir + QStringLiteral("/users.ini"));
        const QByteArray text = "users2 = [\n  {\n     user_name = admin\n     user_pass = \"" + adminMd4 + "\"\n  };]\n";
        if (f.open(QIODevice::WriteOnly) && f.write(text) == text.size())
            f.commit();
    }

    bool accepts(const QString& login, const QString& pass) const
    {
        return usersFile ? login == QLatin1String("admin") && md4(pass) == adminMd4 : pass == password && login == user;
    }

    void saveEvery(int ms)
    {
        QObject::connect(&saveTimer_, &QTimer::timeout, this, [this] { save(); });
        saveTimer_.start(ms);
    }

    // Hangs up and takes no more GUI connections, yet runs on.
    void closeGuiPort()
    {
        server_.close();
        tick_.stop();
        if (sock_)
            sock_->abort();
    }

    void command(const QString& c)
    {
        if (c == QLatin1String("quit")) {
            QCoreApplication::quit();
            return;
        }
        if (c == QLatin1String("silence")) {
            silent_ = true;
            tick_.stop();
        } else if (c == QLatin1String("talk")) {
            silent_ = false;
            if (loggedIn_)
                tick_.start();
        }
        if (!sock_)
            return;
        if (c == QLatin1String("disconnect")) {
            sock_->disconnectFromHost();
        } else if (c == QLatin1String("truncated")) {
            // A file information cut short inside its own frame, within a fixed-size field: the
            // frame is consistent, its body is not.
            const QByteArray body = fileInfo(File{77, QStringLiteral("urn:ed2k:00000000000000000000000000000077"), QStringLiteral("cut"), 10, 0, 0, 0, false});
            send(frame(52, body.left(7)));
        } else if (c == QLatin1String("midframe")) {
            const QByteArray f = frame(19, Out().str(QByteArray("half a console text")).b);
            sock_->write(f.left(f.size() / 2));
            sock_->flush();
            sock_->disconnectFromHost();
        } else if (c == QLatin1String("negative-length")) {
            send(QByteArray::fromHex("ffffffff1300"));
        } else if (c == QLatin1String("oversized-length")) {
            send(QByteArray::fromHex("ffffff7f1300") + QByteArray(64, 'x'));
        } else if (c == QLatin1String("long-strings")) {
            send(frame(19, Out().str(QByteArray(70000, 'L')).b));
            File f{90, QStringLiteral("urn:ed2k:000000000000000000000000000000aa"), QString(65535, QLatin1Char('n')), 5, 1, 0, 0, false};
            send(frame(52, fileInfo(f)));
        } else if (c == QLatin1String("server")) {
            serverConnected_ = true;
            send(frame(19, Out().str(QByteArray("Connected to server version 17.15")).b));
        }
    }

private:
    void accept()
    {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            if (sock_) {
                sock_->disconnect(this);
                sock_->abort();
                sock_->deleteLater();
            }
            sock_ = s;
            buf_.clear();
            greeted_ = loggedIn_ = false;
            say(QStringLiteral("CONNECTED"));
            QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { if (s == sock_) read(); });
            QObject::connect(s, &QTcpSocket::disconnected, this, [this, s] {
                if (s != sock_)
                    return;
                say(QStringLiteral("DISCONNECTED"));
                tick_.stop();
                progress_.stop();
                sock_->deleteLater();
                sock_ = nullptr;
            });
        }
    }

    void send(const QByteArray& bytes)
    {
        if (sock_ && !silent_)
            sock_->write(bytes);
    }

    void read()
    {
        buf_.append(sock_->readAll());
        while (sock_ && buf_.size() >= 4) {
            const qint64 n = qFromLittleEndian<qint32>(buf_.constData());
            if (n < 2 || buf_.size() - 4 < n)
                return;
            In in{buf_.mid(4, n)};
            buf_.remove(0, 4 + n);
            handle(in);
        }
    }

    void handle(In& in)
    {
        const int op = int(in.i16());
        if (!greeted_) {
            if (op != 0) {
                say(QStringLiteral("PROTOCOL first message was %1").arg(op));
                sock_->abort();
                return;
            }
            say(QStringLiteral("PROTOCOL %1").arg(in.i32()));
            greeted_ = true;
            send(frame(0, Out().i32(41).i32(59).i32(68).b));
            return;
        }
        switch (op) {
        case 52: {
            const QString pass = QString::fromUtf8(in.str());
            const QString login = QString::fromUtf8(in.str());
            if (!accepts(login, pass)) {
                say(QStringLiteral("LOGIN refused %1").arg(login));
                send(frame(47, {}));
                sock_->disconnectFromHost();
                return;
            }
            say(QStringLiteral("LOGIN ok %1%2").arg(login, pass.isEmpty() ? QStringLiteral(" without a password") : QString()));
            loggedIn_ = true;
            send(frame(19, Out().str(QByteArray("\nWelcome to MLDonkey 3.1.7\n")).b));
            // one description per network, laid out as the core writes them
            const char* networks[] = {"Global Shares", "Donkey", "BitTorrent", "FileTP", "Fasttrack", "G2"};
            for (int n = 0; n < 6; ++n) {
                send(frame(20, Out().i32(n + 1).str(QByteArray(networks[n])).i8(n < 4 ? 1 : 0).str(QByteArray("net.ini"))
                                   .i64(0).i64(0).i32(0).i16(2).i16(0).i16(4).b));
            }
            if (announceServer) {
                serverConnected_ = true;
                send(frame(19, Out().str(QByteArray("Connected to server version 17.15")).b));
            }
            // as the real core: each of its downloads, done ones waiting to be moved too
            for (const File& f : std::as_const(files_))
                if (f.state != 3)
                    send(frame(52, fileInfo(f)));
            if (!silent_) {
                tick_.start();
                if (progressEveryMs > 0)
                    progress_.start(progressEveryMs);
            }
            return;
        }
        case 64:
            say(QStringLiteral("INTERESTED %1").arg(in.i8()));
            return;
        case 65:
            say(QStringLiteral("VERSION"));
            send(frame(58, Out().str(QByteArray("3.1.7")).b));
            return;
        default:
            break;
        }
        if (!loggedIn_) {
            say(QStringLiteral("BEFORELOGIN %1").arg(op));
            return;
        }
        switch (op) {
        case 8:
            addUrl(QString::fromUtf8(in.str()));
            break;
        case 11: {
            const qint64 id = in.i32();
            say(QStringLiteral("REMOVE %1").arg(id));
            for (int i = 0; i < files_.size(); ++i) {
                if (files_[i].id == id) {
                    files_[i].state = 4;
                    send(frame(52, fileInfo(files_[i])));
                    if (persist != Persist::None) {
                        // as the real core's cancel: the file's data goes, wherever it is; a
                        // file of an old state brought back names the finished file of its
                        // name in incoming/files, which goes too
                        QFile::remove(tempPath(files_[i]));
                        if (!files_[i].name.isEmpty() && !files_[i].name.contains(QLatin1Char('/'))) {
                            const QString done = dir + QStringLiteral("/incoming/files/") + files_[i].name;
                            if (QFileInfo::exists(done)) {
                                QFileInfo(done).isDir() ? void(QDir(done).removeRecursively()) : void(QFile::remove(done));
                                say(QStringLiteral("DELETED %1").arg(done));
                            }
                        }
                        if (files_[i].bt)
                            moveTorrent(files_[i], QStringLiteral("old"));
                    }
                    files_.removeAt(i);
                    changed();
                    break;
                }
            }
            break;
        }
        case 23: {
            const qint64 id = in.i32();
            const qint64 resume = in.i8();
            say(QStringLiteral("SWITCH %1 %2").arg(id).arg(resume));
            // the real core answers a moment later
            later([this, id, resume] {
                if (File* f = find(id)) {
                    if (f->state <= 1)
                        f->state = resume ? 0 : 1;
                    send(frame(52, fileInfo(*f)));
                    say(QStringLiteral("ANSWERED SWITCH %1 %2").arg(id).arg(resume));
                    changed();
                }
            });
            break;
        }
        case 56: {
            const qint64 id = in.i32();
            const QString name = QString::fromUtf8(in.str());
            say(QStringLiteral("RENAME %1 %2").arg(id).arg(name));
            later([this, id, name] {
                File* f = find(id);
                // a BitTorrent file keeps its name in the file messages; eD2k names lose '"'
                if (!f || f->bt)
                    return;
                f->name = QString(name).replace(QLatin1Char('"'), QLatin1Char('_'));
                send(frame(52, fileInfo(*f)));
            });
            break;
        }
        case 29: {
            const QString command = QString::fromUtf8(in.str());
            say(QStringLiteral("COMMAND %1").arg(command));
            const QStringList words = command.split(QLatin1Char(' '));
            if (words.size() == 3 && words[0] == QLatin1String("useradd") && words[1] == user) {
                password = words[2];
                if (usersFile) {
                    adminMd4 = md4(words[2]);
                    saveUsers();
                }
            }
            if (command == QLatin1String("save") && !ignoreSave)
                save();
            if (words.size() == 2 && words[0] == QLatin1String("verify_chunks")) {
                // what the temporary file holds counts from now on
                File* f = find(words[1].toLongLong());
                if (f && f->state == 0 && persist != Persist::None && !f->placeholder) {
                    f->downloaded = qMax(f->downloaded, qMin(f->size, QFileInfo(tempPath(*f)).size()));
                    say(QStringLiteral("VERIFIED %1 %2").arg(f->id).arg(f->downloaded));
                    send(frame(52, fileInfo(*f)));
                }
            }
            if (words.size() >= 3 && words[0] == QLatin1String("tracker")) {
                // only the kinds the core can use count
                bool usable = false;
                for (const QString& w : words.mid(2))
                    usable = usable || w.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
                        || w.startsWith(QLatin1String("udp://"), Qt::CaseInsensitive);
                File* f = find(words[1].toLongLong());
                if (f && usable && !f->placeholder) {
                    f->sources = 3;
                    send(frame(52, fileInfo(*f)));
                }
            }
            break;
        }
        case 36:
            say(QStringLiteral("CLIENTINFO %1").arg(in.i32()));
            break;
        case 45: {
            say(QStringLiteral("GETFILES"));
            // as the real core: the files it downloads, not those done (moved or waiting to be)
            QByteArray listed;
            int count = 0;
            for (const File& f : std::as_const(files_)) {
                if (f.state == 2 || f.state == 3)
                    continue;
                listed.append(fileInfo(f));
                ++count;
            }
            send(frame(53, Out().i16(count).b + listed));
            break;
        }
        case 57:
            say(QStringLiteral("GETUPLOADERS"));
            send(frame(55, Out().i16(2).i32(501).i32(502).b));
            break;
        case 42:
            search(in);
            break;
        case 53: {
            const qint64 num = in.i32();
            say(QStringLiteral("CLOSESEARCH %1 %2").arg(num).arg(in.i8()));
            break;
        }
        default:
            say(QStringLiteral("OTHER %1").arg(op));
            break;
        }
    }

    void changed()
    {
        if (persist == Persist::Current)
            save();
    }

    QString tempPath(const File& f) const
    {
        return dir + QStringLiteral("/temp/") + QString(f.uid).replace(QLatin1Char(':'), QLatin1Char('_'));
    }

    // The bytes of a file at an offset, the same in every run.
    static char byteAt(qint64 offset) { return char((offset * 31 + 7) & 0xff); }

    void writeProgress(const File& f, qint64 from)
    {
        if (persist == Persist::None || f.placeholder)
            return;
        QDir().mkpath(dir + QStringLiteral("/temp"));
        QFile t(tempPath(f));
        if (!t.open(QIODevice::ReadWrite) || !t.seek(from))
            return;
        QByteArray bytes;
        for (qint64 o = from; o < f.downloaded; ++o)
            bytes.append(byteAt(o));
        t.write(bytes);
    }

    // The move of a done file, at once or after the commit delay, as the real core's round.
    void scheduleCommit(qint32 id)
    {
        if (commitDelayMs <= 0) {
            if (File* done = find(id))
                commit(*done);
            return;
        }
        QTimer::singleShot(commitDelayMs, this, [this, id] {
            if (File* done = find(id); done && done->state == 2)
                commit(*done);
        });
    }

    // A finished file goes to incoming/files under a free name (the core appends _1, _2, ...),
    // and then the core says it is shared.
    void commit(File& f)
    {
        f.committed = true;
        f.state = 3;
        send(frame(52, fileInfo(f)));
        if (persist == Persist::None) {
            say(QStringLiteral("COMMITTED %1").arg(f.id));
            return;
        }
        const QString folder = dir + QStringLiteral("/incoming/files");
        QDir().mkpath(folder);
        QString target = folder + QLatin1Char('/') + f.name;
        for (int n = 1; QFileInfo::exists(target); ++n)
            target = folder + QLatin1Char('/') + f.name + QStringLiteral("_%1").arg(n);
        // a file whose data is gone (moved before an old list brought it back) lands empty
        if (!QFile::rename(tempPath(f), target)) {
            QFile empty(target);
            if (empty.open(QIODevice::WriteOnly))
                empty.close();
        }
        say(QStringLiteral("COMMITTED %1 %2").arg(f.id).arg(target));
        if (f.bt)
            moveTorrent(f, QStringLiteral("seeded"));
        changed();
    }

    QString torrentCopy(const QString& name) const
    {
        return dir + QStringLiteral("/torrents/downloads/") + name + QStringLiteral(".torrent");
    }

    void moveTorrent(const File& f, const QString& to)
    {
        if (!QFileInfo::exists(torrentCopy(f.name)))
            return;
        QDir().mkpath(dir + QStringLiteral("/torrents/") + to);
        QFile::remove(dir + QStringLiteral("/torrents/") + to + QLatin1Char('/') + f.name + QStringLiteral(".torrent"));
        QFile::rename(torrentCopy(f.name), dir + QStringLiteral("/torrents/") + to + QLatin1Char('/') + f.name + QStringLiteral(".torrent"));
    }

    void later(std::function<void()> work)
    {
        QTimer::singleShot(400, this, std::move(work));
    }

    File* find(qint64 id)
    {
        for (File& f : files_)
            if (f.id == id)
                return &f;
        return nullptr;
    }

    void addUrl(const QString& text)
    {
        say(QStringLiteral("URL %1").arg(text));
        File f;
        f.id = ++lastID_;
        if (text.startsWith(QLatin1String("ed2k://|file|"))) {
            const QStringList parts = text.split(QLatin1Char('|'));
            if (parts.size() < 5)
                return;
            f.name = QUrl::fromPercentEncoding(parts[2].toUtf8());
            f.size = parts[3].toLongLong();
            // The core writes its hashes in upper case.
            f.uid = QStringLiteral("urn:ed2k:") + parts[4].toUpper();
        } else if (text.startsWith(QLatin1String("magnet:?"))) {
            const QUrlQuery q(text.mid(8));
            const QString xt = q.queryItemValue(QStringLiteral("xt"));
            if (!xt.startsWith(QLatin1String("urn:btih:")))
                return;
            // the core names a magnet link by its base32 hash in upper case, a hex one too
            QString hash = xt.mid(9);
            if (hash.size() == 40)
                hash = base32(QByteArray::fromHex(hash.toLatin1()));
            f.uid = QStringLiteral("urn:btih:") + hash.toUpper();
            f.bt = true;
            // until the metadata comes: a placeholder named by the hash, of size 1, which the core
            // then cancels for a new file
            f.name = hash.toUpper();
            f.size = 1;
            f.placeholder = true;
            f.realName = q.queryItemValue(QStringLiteral("dn"), QUrl::FullyDecoded);
        } else if (text.startsWith(QLatin1Char('/')) && text.endsWith(QLatin1String(".torrent"))) {
            if (!readTorrent(text, f))
                return;
            if (persist != Persist::None) {
                // the core keeps its copy under the torrent's name, and takes no second one of
                // that name (a copy under its own folder included): it only says so in its log
                if (QFileInfo::exists(torrentCopy(f.name))) {
                    say(QStringLiteral("Unable to match URL"));
                    return;
                }
                QDir().mkpath(dir + QStringLiteral("/torrents/downloads"));
                QFile::copy(text, torrentCopy(f.name));
            }
        } else {
            send(frame(19, Out().str(QStringLiteral("Unknown link: ") + text).b));
            return;
        }
        for (const File& known : std::as_const(files_)) {
            if (known.uid == f.uid) {
                say(QStringLiteral("ALREADY %1").arg(f.uid));
                --lastID_;
                return;
            }
        }
        // as the real core: a file it is given anew starts from 0, whatever its temporary file
        // holds, until it is told to check that data ("verify_chunks <id>")
        say(QStringLiteral("FILE %1 %2 from %3").arg(f.id).arg(f.uid).arg(f.downloaded));
        files_.append(f);
        changed();
        send(frame(52, fileInfo(f)));
    }

    static QString base32(const QByteArray& data)
    {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        QString b32;
        quint64 buffer = 0;
        int bits = 0;
        for (const char c : data) {
            buffer = (buffer << 8) | quint8(c);
            bits += 8;
            while (bits >= 5) {
                b32 += QLatin1Char(alphabet[(buffer >> (bits - 5)) & 31]);
                bits -= 5;
            }
        }
        return b32;
    }

    // Enough of a .torrent for the tests' files, whose "info" value ends the outer dictionary.
    static bool readTorrent(const QString& path, File& f)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray d = file.readAll();
        const qsizetype info = d.indexOf("4:info");
        if (info < 0 || !d.endsWith('e'))
            return false;
        const QByteArray digest = QCryptographicHash::hash(d.mid(info + 6, d.size() - info - 7), QCryptographicHash::Sha1);
        f.uid = QStringLiteral("urn:btih:") + base32(digest);
        const QRegularExpressionMatch name = QRegularExpression(QStringLiteral("4:name(\\d+):")).match(QString::fromLatin1(d));
        if (name.hasMatch())
            f.name = QString::fromUtf8(d.mid(name.capturedEnd(), name.captured(1).toInt()));
        f.size = 0;
        QRegularExpressionMatchIterator lengths = QRegularExpression(QStringLiteral("6:lengthi(\\d+)e")).globalMatch(QString::fromLatin1(d));
        while (lengths.hasNext())
            f.size += lengths.next().captured(1).toLongLong();
        f.bt = true;
        return f.size > 0;
    }

    void search(In& in)
    {
        in.i32();
        QStringList fields(4);
        std::function<void()> query = [&] {
            const int kind = int(in.i8());
            if (kind == 0) {
                for (qint64 n = in.i16(); n > 0 && !in.bad; --n)
                    query();
                return;
            }
            const QString a = QString::fromUtf8(in.str());
            const QString b = QString::fromUtf8(in.str());
            if (a != b)
                say(QStringLiteral("QUERYMISMATCH %1 %2").arg(a, b));
            if (kind >= 4 && kind <= 7)
                fields[kind - 4] = a;
        };
        query();
        const qint64 max = in.i32();
        const qint64 type = in.i8();
        const qint64 net = in.i32();
        say(QStringLiteral("SEARCH %1 max=%2 type=%3 net=%4%5").arg(fields.join(QLatin1Char('|'))).arg(max).arg(type).arg(net)
                .arg(in.bad || in.p != in.d.size() ? QStringLiteral(" BAD") : QString()));
        int number = 0;
        for (const Result& r : std::as_const(script)) {
            if (r.keywords != fields[0])
                continue;
            Out o;
            o.i32(1).i32(1);
            o.i16(1).str(r.name);
            o.i16(1).str(QStringLiteral("urn:ed2k:") + r.hash);
            o.i64(r.size);
            o.str(QByteArray("")).str(QByteArray(""));
            o.i16(2).str(QByteArray("availability")).i8(0).i32(r.sources);
            o.str(QByteArray("format")).i8(2).str(QByteArray("avi"));
            o.str(QByteArray(""));
            o.i8(r.done ? 1 : 0);
            o.i32(++number);
            send(frame(4, o.b));
            send(frame(5, Out().i32(1).i32(number).b));
        }
    }

    QByteArray fileInfo(const File& f)
    {
        Out o;
        o.i32(f.id).i32(f.bt ? 5 : 1);
        o.i16(1).str(f.name);
        o.b.append(QByteArray(16, '\0'));
        o.i64(f.size).i64(f.downloaded);
        o.i32(f.sources).i32(qMin(f.sources, 2));
        o.i8(f.state);
        o.str(QByteArray("0120"));
        o.i16(1).i32(1).str(QByteArray("1111"));
        o.rate(f.state == 0 ? f.rate : 0.0);
        o.i16(2).i32(5).i32(7);
        o.i32(60);
        o.i8(1).str(QByteArray("avi")).str(QByteArray("video"));
        o.str(f.name);
        o.i32(0).i32(0);
        o.str(QByteArray(""));
        o.i16(2).str(QByteArray("urn:sig:x")).str(f.uid);
        if (f.bt && !f.placeholder)
            o.i16(2).str(QByteArray("a")).i64(f.size / 2).str(QByteArray("")).str(QByteArray("b")).i64(f.size - f.size / 2).str(QByteArray(""));
        else
            o.i16(0);
        o.str(QByteArray(""));
        o.i16(0);
        o.str(QByteArray("admin")).str(QByteArray("mldonkey"));
        return o.b;
    }

    void tick()
    {
        qint64 down = 0;
        for (int i = 0; i < files_.size(); ++i) {
            if (files_[i].placeholder && QFileInfo::exists(dir + QStringLiteral("/hold-metadata")))
                continue;
            if (files_[i].placeholder) {
                // the metadata has arrived: the placeholder goes, a new file takes its place
                File real = files_[i];
                files_[i].state = 4;
                send(frame(52, fileInfo(files_[i])));
                real.id = ++lastID_;
                real.placeholder = false;
                real.name = real.realName;
                real.size = defaultSize;
                if (dropMagnetTrackers) {
                    real.sources = 0;
                    send(frame(19, Out().str(QByteArray("Tracker type not supported")).b));
                }
                files_[i] = real;
                changed();
                send(frame(52, fileInfo(real)));
                continue;
            }
            File& f = files_[i];
            if (f.state != 0 || f.sources == 0)
                continue;
            const qint64 step = qMax<qint64>(1, f.size / steps);
            const qint64 before = f.downloaded;
            f.downloaded = qMin(f.size, f.downloaded + step);
            f.rate = double(step) + 0.25;
            down += step;
            writeProgress(f, before);
            if (f.downloaded >= f.size) {
                // as the real core: the file says it is done while it still lies in temp/, is
                // moved into place at the core's next round and then said to be shared
                f.state = 2;
                say(QStringLiteral("DONE %1").arg(f.id));
                changed();
                send(frame(52, fileInfo(f)));
                scheduleCommit(f.id);
            } else if (progressEveryMs <= 0) {
                // progress alone comes as "file downloaded"
                send(frame(46, Out().i32(f.id).i64(f.downloaded).rate(f.rate).i32(0).b));
            }
        }
        Out s;
        s.i64(100).i64(200).i64(0).i32(0);
        s.i32(300).i32(down).i32(20).i32(40);
        s.i32(int(files_.size())).i32(0);
        // per network, the servers it is connected to: only eD2k (network 2) has servers
        s.i16(6);
        for (int n = 1; n <= 6; ++n)
            s.i32(n).i32(n == 2 && serverConnected_ ? 1 : 0);
        send(frame(49, s.b));
    }

    // The real core tells progress on a clock of its own, slower than its statistics.
    void progress()
    {
        for (const File& f : std::as_const(files_))
            if (f.state == 0 && !f.placeholder)
                send(frame(46, Out().i32(f.id).i64(f.downloaded).rate(f.rate).i32(0).b));
    }

    QTcpServer server_;
    QTcpSocket* sock_ = nullptr;
    QByteArray buf_;
    QTimer tick_;
    QTimer progress_;
    QTimer saveTimer_;
    QList<File> files_;
    qint32 lastID_ = 0;
    bool greeted_ = false;
    bool loggedIn_ = false;
    bool serverConnected_ = false;
    bool silent_ = false;
};

// ---- standing in for mlnet
//
// Everything it is told comes from MLDONKEY_DIR (the environment is the one the program gives the
// core): "fake-mlnet.conf" holds "key value" lines (password: the one login taken, else users.ini
// decides as in the real core; steps, tick, size, script, die-after
// MS, close-gui-after MS, start = normal | split | chatty | never, ignore-term, ignore-kill,
// library-error, state = none | stale | current (see FakeCore::Persist), save-every MS (a stale
// state's saves after the one at start), progress-every MS (the real core: tick 1000,
// progress-every 2500), no-server: no eD2k server is ever connected, drop-magnet-trackers: the
// file made from a magnet link's metadata has no source until its trackers are given again,
// ignore-save: the console's "save" does nothing (a file "hold-metadata" in MLDONKEY_DIR holds
// every magnet link's metadata back while it exists), commit-delay MS: a finished file is moved
// that long after it says it is done, server-list-disabled: a server list is
// answered as left undone; the
// web port, as the real core's, answers 401 to a login the core does not take); the events go
// to "fake-mlnet.log": "START <pid>", "ARG <argument>" (each), "ENV <name>=<value>" (each),
// "CWD <folder>", "FD <number> <target>" for each descriptor it was given open beyond 0-2, then the fake core's lines ("RESTORED <id> <uid> <bytes>" for each file of the
// saved state, "FILE <id> <uid> from <bytes>" for each file added, "ALREADY <uid>", "Unable to
// match URL", "DONE <id>" when a file has all its bytes (state 2, not moved yet), "COMMITTED <id>
// <path>" once it is moved and said shared (state 3), "DELETED <path>" for a finished file a cancel deleted,
// "VERIFIED <id> <bytes>" once told to check a file's data) and "WEB <command> auth=<user:password|none>".
char g_pidPath[4096];

void removePidFileAndExit(int)
{
    ::unlink(g_pidPath);
    ::_exit(0);
}

class WebPort : public QObject {
public:
    std::function<void(const QString& command)> onCommand;
    // the page the core answers a command with; unset: "ok"
    std::function<QByteArray(const QString& command)> answer;
    // whether "user:password" (or "none") may give commands; unset: anyone
    std::function<bool(const QString& auth)> authorised;

    bool listen(quint16 port)
    {
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        return server_.listen(QHostAddress::LocalHost, port);
    }

private:
    void read(QTcpSocket* s)
    {
        QByteArray& buf = pending_[s];
        buf.append(s->readAll());
        if (!buf.contains("\r\n\r\n"))
            return;
        const QList<QByteArray> lines = buf.split('\n');
        const QByteArray target = lines.value(0).split(' ').value(1);
        QString auth = QStringLiteral("none");
        for (const QByteArray& l : lines) {
            if (l.toLower().startsWith("authorization: basic "))
                auth = QString::fromUtf8(QByteArray::fromBase64(l.mid(21).trimmed()));
        }
        pending_.remove(s);
        const QUrl url(QStringLiteral("http://127.0.0.1") + QString::fromUtf8(target));
        const QString q = QUrlQuery(url).queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded).replace(QLatin1Char('+'), QLatin1Char(' '));
        if (authorised && !authorised(auth)) {
            // the real core asks for another login
            say(QStringLiteral("WEB %1 %2 auth=%3 refused").arg(url.path(), q, auth));
            say(QStringLiteral("WEBREFUSED %1").arg(q));
            s->write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"MLdonkey\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            s->flush();
            s->disconnectFromHost();
            return;
        }
        say(QStringLiteral("WEB %1 %2 auth=%3").arg(url.path(), q, auth));
        const QByteArray page = answer ? answer(q) : QByteArray("ok\n");
        s->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
        s->flush();
        s->disconnectFromHost();
        if (onCommand)
            onCommand(q);
    }

    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> pending_;
};

int runAsMlnet(QCoreApplication& app, FakeCore& core)
{
    const QString dir = qEnvironmentVariable("MLDONKEY_DIR");
    if (dir.isEmpty())
        return 2;
    QHash<QString, QString> conf;
    QFile cf(dir + QStringLiteral("/fake-mlnet.conf"));
    if (cf.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : cf.readAll().split('\n')) {
            const QString l = QString::fromUtf8(line).trimmed();
            if (!l.isEmpty())
                conf.insert(l.section(QLatin1Char(' '), 0, 0), l.section(QLatin1Char(' '), 1));
        }
    }
    g_events = std::fopen(QFile::encodeName(dir + QStringLiteral("/fake-mlnet.log")).constData(), "a");
    if (!g_events)
        return 2;
    say(QStringLiteral("START %1").arg(::getpid()));
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i)
        say(QStringLiteral("ARG ") + args[i]);
    const QStringList env = QProcessEnvironment::systemEnvironment().toStringList();
    for (const QString& e : env)
        say(QStringLiteral("ENV ") + e);
    say(QStringLiteral("CWD ") + QDir::currentPath());
    // what it was given open beyond 0, 1 and 2 (its own log and the listing's folder aside)
    const int own = ::fileno(g_events);
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const int n = fd.fileName().toInt(&ok);
        const QString target = fd.symLinkTarget();
        if (ok && n > 2 && n != own && target != QStringLiteral("/proc/%1/fd").arg(::getpid()))
            say(QStringLiteral("FD %1 %2").arg(n).arg(target));
    }

    if (conf.contains(QStringLiteral("library-error"))) {
        std::fputs("mlnet: error while loading shared libraries: libminiupnpc.so.17: cannot open shared object file: No such file or directory\n", stdout);
        std::fflush(stdout);
        return 127;
    }
    auto option = [&](const char* name) {
        const int i = int(args.indexOf(QLatin1String(name)));
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
    };
    core.password = conf.value(QStringLiteral("password"));
    core.dir = dir;
    if (!conf.contains(QStringLiteral("password")))
        core.loadUsers();
    if (conf.contains(QStringLiteral("steps")))
        core.steps = qMax(1, conf.value(QStringLiteral("steps")).toInt());
    if (conf.contains(QStringLiteral("size")))
        core.defaultSize = conf.value(QStringLiteral("size")).toLongLong();
    core.setTick(conf.value(QStringLiteral("tick"), QStringLiteral("50")).toInt());
    // a core without a server list connects to no eD2k server and never tells of one
    core.announceServer = !conf.contains(QStringLiteral("no-server"));
    core.dropMagnetTrackers = conf.contains(QStringLiteral("drop-magnet-trackers"));
    core.ignoreSave = conf.contains(QStringLiteral("ignore-save"));
    core.commitDelayMs = conf.value(QStringLiteral("commit-delay")).toInt();
    if (conf.contains(QStringLiteral("script")))
        core.loadScript(conf.value(QStringLiteral("script")));
    core.dir = dir;
    const QString state = conf.value(QStringLiteral("state"));
    core.persist = state == QLatin1String("stale") ? FakeCore::Persist::Stale
        : state == QLatin1String("current")        ? FakeCore::Persist::Current
                                                   : FakeCore::Persist::None;
    core.progressEveryMs = conf.value(QStringLiteral("progress-every")).toInt();
    core.restoreFromSave();
    if (conf.contains(QStringLiteral("save-every")))
        core.saveEvery(conf.value(QStringLiteral("save-every")).toInt());

    const QByteArray pidPath = QFile::encodeName(dir + QStringLiteral("/mlnet.pid"));
    qstrncpy(g_pidPath, pidPath.constData(), sizeof g_pidPath);
    if (conf.contains(QStringLiteral("ignore-term")))
        std::signal(SIGTERM, SIG_IGN);
    else
        std::signal(SIGTERM, removePidFileAndExit);

    // as the real core: a GUI port another program holds is said in the log, and the core runs on
    if (!core.listen(quint16(option("-gui_port").toUInt())))
        say(QStringLiteral("GUI port taken"));
    WebPort web;
    web.authorised = [&core](const QString& auth) { return core.accepts(auth.section(QLatin1Char(':'), 0, 0), auth.section(QLatin1Char(':'), 1)); };
    // as the real core: a server list from an address is fetched later, its count only logged; a
    // core whose server-list updates are off leaves it undone, and says so in the page alone
    web.answer = [&](const QString& command) {
        if (!command.startsWith(QLatin1String("servers ")))
            return QByteArray("ok\n");
        const QByteArray target = command.mid(8).toUtf8();
        if (conf.contains(QStringLiteral("server-list-disabled")))
            return QByteArray("<pre>ED2K-update_server_list_server_met is disabled, ignoring...</pre>\n");
        return "<pre>download of " + target + " started, check log for results</pre>\n";
    };
    web.onCommand = [&](const QString& command) {
        if (command == QLatin1String("save")) // the console's "save": the state as it is now
            core.save();
        if (command == QLatin1String("kill") && !conf.contains(QStringLiteral("ignore-kill"))) {
            core.save(); // a clean stop saves the state
            QTimer::singleShot(50, [] { removePidFileAndExit(0); });
        }
    };
    if (!web.listen(quint16(option("-http_port").toUInt())))
        return 3;
    {
        QFile pid(dir + QStringLiteral("/mlnet.pid"));
        if (pid.open(QIODevice::WriteOnly | QIODevice::Truncate))
            pid.write(QByteArray::number(::getpid()));
    }
    auto out = [](const char* text) {
        ::write(STDOUT_FILENO, text, std::strlen(text));
    };
    out("MLDonkey is working in this folder\nLoading options...\n");
    const QString start = conf.value(QStringLiteral("start"), QStringLiteral("normal"));
    if (start == QLatin1String("split")) {
        out("Core st");
        QTimer::singleShot(100, [out] { out("arted\n"); });
    } else if (start == QLatin1String("chatty")) {
        out("Core started\nEnabling networks: BitTorrent\n");
    } else if (start != QLatin1String("never")) {
        out("Core started\n");
    }
    if (conf.contains(QStringLiteral("close-gui-after")))
        QTimer::singleShot(conf.value(QStringLiteral("close-gui-after")).toInt(), &core, [&core] { core.closeGuiPort(); });
    if (conf.contains(QStringLiteral("die-after"))) {
        // a crash: the pid file stays
        QTimer::singleShot(conf.value(QStringLiteral("die-after")).toInt(), [] { ::_exit(9); });
    }
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FakeCore core;
    if (app.arguments().contains(QStringLiteral("-gui_port")))
        return runAsMlnet(app, core);
    quint16 port = 0;
    int tick = 100;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString& k = args[i];
        const QString& v = args[i + 1];
        if (k == QLatin1String("--port"))
            port = quint16(v.toUInt());
        else if (k == QLatin1String("--user"))
            core.user = v;
        else if (k == QLatin1String("--password"))
            core.password = v;
        else if (k == QLatin1String("--tick"))
            tick = v.toInt();
        else if (k == QLatin1String("--steps"))
            core.steps = qMax(1, v.toInt());
        else if (k == QLatin1String("--size"))
            core.defaultSize = v.toLongLong();
        else if (k == QLatin1String("--script"))
            core.loadScript(v);
    }
    core.setTick(tick);
    if (!core.listen(port))
        return 1;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pendingInput;
    QObject::connect(&input, &QSocketNotifier::activated, &core, [&] {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // The test that started us is gone.
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pendingInput.append(chunk, n);
        qsizetype eol;
        while ((eol = pendingInput.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pendingInput.left(eol)).trimmed();
            pendingInput.remove(0, eol + 1);
            core.command(line);
        }
    });
    return app.exec();
}
