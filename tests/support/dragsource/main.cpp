// larkspan_dragsource [--at X,Y] [--url URL]... [--text TEXT]
// Shows a window named "Drag source"; a mouse press on it starts a copy drag of the given links
// (text/uri-list) and text (text/plain). It prints "action NAME" whenever the target's answer
// changes and "result NAME" when the drag ends. It stays until it is stopped: the target fetches
// the dragged data from this process after the drop.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <QWidget>
#include <cstdio>

namespace {
const char* actionName(Qt::DropAction a)
{
    switch (a) {
    case Qt::CopyAction: return "copy";
    case Qt::MoveAction: return "move";
    case Qt::LinkAction: return "link";
    default: return "none";
    }
}

class Source : public QWidget {
public:
    QList<QUrl> urls;
    QString text;
    bool hasText = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(0x80, 0x20, 0x80));
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        auto* data = new QMimeData;
        if (!urls.isEmpty())
            data->setUrls(urls);
        if (hasText)
            data->setText(text);
        auto* drag = new QDrag(this);
        drag->setMimeData(data);
        QObject::connect(drag, &QDrag::actionChanged, [](Qt::DropAction a) {
            std::printf("action %s\n", actionName(a));
            std::fflush(stdout);
        });
        const Qt::DropAction result = drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
        std::printf("result %s\n", actionName(result));
        std::fflush(stdout);
    }
};
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Source w;
    const QStringList args = QApplication::arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--url")) {
            w.urls.append(QUrl(args[i + 1]));
        } else if (args[i] == QLatin1String("--text")) {
            w.text = args[i + 1];
            w.hasText = true;
        } else if (args[i] == QLatin1String("--at")) {
            const QStringList xy = args[i + 1].split(QLatin1Char(','));
            if (xy.size() == 2)
                w.move(xy[0].toInt(), xy[1].toInt());
        } else {
            std::fprintf(stderr, "unknown argument %s\n", qPrintable(args[i]));
            return 2;
        }
    }
    w.setWindowTitle(QStringLiteral("Drag source"));
    w.resize(160, 120);
    w.show();
    return app.exec();
}
