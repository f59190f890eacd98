#include "ai/rules/rule_pack.h"

#include <QRegularExpression>

namespace vq::app {

QString ruleEnforceName(RuleEnforce e) {
    switch (e) {
        case RuleEnforce::approval:
            return QStringLiteral("approval");
        case RuleEnforce::gate:
            return QStringLiteral("gate");
        case RuleEnforce::prompt:
            break;
    }
    return QStringLiteral("prompt");
}

QString RuleOverrideIgnored::text() const {
    return id + "(" + title + ") ← " + source + QString::fromUtf8(" 덮어쓰기 무시(") + reason + ")";
}

QString RuleEnforceDemoted::text() const {
    return id + ": " + ruleEnforceName(declared) +
           QString::fromUtf8(" 선언 → 강제기 미등록이라 prompt으로 격하");
}

const QStringList& enforcedRuleIds() {
    static const QStringList ids{"outbound-publish", "destructive-confirm"};
    return ids;
}

namespace {

// Trailing white space only; leading blanks of a header line are not allowed.
QString rightTrimmed(const QString& s) {
    qsizetype n = s.size();
    while (n > 0 && s.at(n - 1).isSpace()) --n;
    return s.left(n);
}

struct Parser {
    QList<RuleItem> out;
    QString source;
    bool inRule = false;
    bool inMeta = false;
    bool titled = false;
    RuleItem cur;
    QStringList body;

    void start(const QString& id) {
        finish();
        inRule = true;
        inMeta = true;
        titled = false;
        cur = RuleItem{};
        cur.id = id;
        cur.source = source;
        body.clear();
    }
    void finish() {
        if (!inRule) return;
        inRule = false;
        while (!body.isEmpty() && body.first().trimmed().isEmpty()) body.removeFirst();
        while (!body.isEmpty() && body.last().trimmed().isEmpty()) body.removeLast();
        if (body.isEmpty()) return;
        cur.body = body.join('\n');
        if (!titled) cur.title = cur.id;
        out.append(cur);
    }
    // True when the line was taken as a meta line.
    bool meta(const QString& line) {
        static const QRegularExpression re(
            QStringLiteral("^(title|scope|lock|enforce|enabled)\\s*:\\s*(.*)$"));
        const auto m = re.match(line.trimmed());
        if (!m.hasMatch()) return false;
        const QString key = m.captured(1);
        const QString value = m.captured(2).trimmed();
        if (key == "title") {
            cur.title = value;
            titled = true;
        } else if (key == "scope") {
            cur.scope = value.isEmpty() ? QStringLiteral("all") : value;
        } else if (key == "lock") {
            cur.lock = value.toLower() == "true";
        } else if (key == "enforce") {
            const QString v = value.toLower();
            cur.enforce = v == "gate"       ? RuleEnforce::gate
                          : v == "approval" ? RuleEnforce::approval
                                            : RuleEnforce::prompt;
            cur.enforceDeclared = true;
        } else {
            cur.enabled = value.toLower() != "false";
        }
        return true;
    }
};

}  // namespace

QList<RuleItem> RulePack::parse(const QString& text, const QString& source) {
    static const QRegularExpression header(QStringLiteral("^@rule\\s+([A-Za-z0-9_.:-]+)\\s*$"));
    Parser p;
    p.source = source;
    for (const QString& line : text.split('\n')) {
        const auto h = header.match(rightTrimmed(line));
        if (h.hasMatch()) {
            p.start(h.captured(1));
            continue;
        }
        if (!p.inRule) continue;
        if (p.inMeta) {
            if (line.trimmed().isEmpty()) {
                p.inMeta = false;  // the blank line that ends the meta block is dropped
                continue;
            }
            if (p.meta(line)) continue;
            p.inMeta = false;
        }
        p.body.append(line);
    }
    p.finish();
    return p.out;
}

RuleMergeResult RulePack::merge(const QList<QList<RuleItem>>& layers) {
    RuleMergeResult r;
    QHash<QString, qsizetype> at;
    for (const auto& layer : layers) {
        for (const RuleItem& item : layer) {
            const auto found = at.constFind(item.id);
            if (found == at.constEnd()) {
                at.insert(item.id, r.items.size());
                r.items.append(item);
                continue;
            }
            RuleItem& stored = r.items[*found];
            if (stored.lock) {
                r.ignored.append(
                    {stored.id, stored.title, item.source, QString::fromUtf8("잠금 항목")});
                continue;
            }
            RuleEnforce enforce = stored.enforce;
            if (item.enforceDeclared && item.enforce > stored.enforce) {
                enforce = item.enforce;
            } else if (item.enforceDeclared && item.enforce < stored.enforce) {
                r.ignored.append(
                    {stored.id, stored.title, item.source, QString::fromUtf8("강제 완화")});
            }
            RuleItem merged;
            merged.id = item.id;
            merged.title = item.title == item.id ? stored.title : item.title;
            merged.body = item.body;
            merged.enabled = item.enabled;
            merged.source = item.source;
            merged.scope =
                (stored.scope == "task" && item.scope == "all") ? stored.scope : item.scope;
            merged.lock = stored.lock;
            merged.enforceDeclared = stored.enforceDeclared;
            merged.enforce = enforce;
            stored = merged;
        }
    }
    return r;
}

RuleEnforceResult RulePack::applyEnforcers(const QList<RuleItem>& items) {
    RuleEnforceResult r;
    for (const RuleItem& item : items) {
        if (item.enforce != RuleEnforce::prompt && !enforcedRuleIds().contains(item.id)) {
            RuleItem copy = item;
            copy.enforce = RuleEnforce::prompt;
            r.items.append(copy);
            r.demoted.append({item.id, item.enforce});
        } else {
            r.items.append(item);
        }
    }
    return r;
}

QString RulePack::render(const QList<RuleItem>& items, bool dev, bool chat) {
    QString out;
    for (const RuleItem& item : items) {
        if (!item.enabled) continue;
        if (item.scope == "dev" && !(dev && !chat)) continue;
        if (item.scope == "task" && chat) continue;
        const QStringList lines = item.body.split('\n');
        out += "- " + lines.first() + "\n";
        for (qsizetype i = 1; i < lines.size(); ++i) out += lines.at(i) + "\n";
    }
    return rightTrimmed(out);
}

}  // namespace vq::app
