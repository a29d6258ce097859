#include "platform/ui/LinkDetector.h"

#include <QRegularExpression>
#include <QString>
#include <QUrl>

namespace platform::ui {

namespace {

// Marks that end a sentence rather than a link when they close one.
bool isTrailingPunctuation(QChar c) {
    static const QString marks = QStringLiteral(".,;:!?'\")]}>，。；：！？、）】」』");
    return marks.contains(c);
}

}  // namespace

bool isOpenableLink(const std::string& url) {
    QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid()) return false;
    QString scheme = u.scheme().toLower();
    return (scheme == "http" || scheme == "https") && !u.host().isEmpty();
}

std::vector<LinkMatch> detectLinks(const std::string& text) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(https?://[^\s<>"\x{3000}-\x{303F}\x{FF00}-\x{FFEF}]+)"),
        QRegularExpression::CaseInsensitiveOption);
    QString s = QString::fromStdString(text);
    std::vector<LinkMatch> out;
    auto it = pattern.globalMatch(s);
    while (it.hasNext()) {
        auto m = it.next();
        int start = int(m.capturedStart());
        int length = int(m.capturedLength());
        while (length > 0 && isTrailingPunctuation(s[start + length - 1])) --length;
        // A match right after a Latin letter or digit is part of another scheme ("xhttp://").
        if (start > 0 && s[start - 1].unicode() < 128 && s[start - 1].isLetterOrNumber()) continue;
        std::string url = s.mid(start, length).toStdString();
        if (!isOpenableLink(url)) continue;
        out.push_back({{start, length}, url});
    }
    return out;
}

}  // namespace platform::ui
