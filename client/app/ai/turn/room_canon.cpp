#include "ai/turn/room_canon.h"
#include "ai/turn/text_util.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace vq::app {

using namespace turn_text;

namespace {

const QRegularExpression& headingRe() {
    static const QRegularExpression re(QStringLiteral("^(#{1,4})\\s+(.*\\S)\\s*$"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression& decisionRe() {
    static const QRegularExpression re(u8("^\\s*-\\s*#(\\d+)\\s*·\\s*(.*)$"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

QStringList linesOf(const QString& doc) {
    return doc.split(u'\n');
}

QSet<QString> keywords(const QString& x) {
    static const QRegularExpression word(u8("[가-힣A-Za-z0-9]{2,}"));
    static const QSet<QString> stop{u8("supersedes"), u8("그리고"), u8("하지만"), u8("것을"),
                                    u8("것이"),       u8("으로"),   u8("에서"),   u8("하는"),
                                    u8("하다"),       u8("한다"),   u8("된다"),   u8("이다")};
    QSet<QString> out;
    for (auto it = word.globalMatch(x); it.hasNext();) {
        const QString w = it.next().captured(0).toLower();
        if (!stop.contains(w)) out.insert(w);
    }
    return out;
}

QString shortTitle(QString t, int max) {
    static const QRegularExpression ws(QStringLiteral("\\s+"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    t.remove(QStringLiteral("**"));
    t.replace(ws, QStringLiteral(" "));
    if (t.size() > max) return t.left(max) + u8("…");
    return t;
}

QString tagsOf(const QString& title) {
    static const QList<std::pair<const char*, const char*>> status{
        {"폐기", "폐기"},          {"구현 완료", "구현완료"}, {"구현됨", "구현완료"},
        {"승인·구현", "구현완료"}, {"구현", "구현"},          {"승인 대기", "승인대기"},
        {"확정 대기", "승인대기"}, {"승인됨", "승인"},        {"승인", "승인"},
        {"확정", "확정"},          {"초안", "초안"},          {"설계안", "설계안"},
        {"후속", "후속"},          {"미해결", "미해결"},      {"실측 대기", "실측대기"},
        {"버그", "버그"}};
    static const char* corrections[] = {"정정", "폐기", "오판", "이관",
                                        "오해", "교정", "되돌", "대체"};
    static const QRegularExpression date(QStringLiteral("(20\\d\\d-\\d\\d-\\d\\d)"));
    QStringList tags;
    for (const auto& [key, tag] : status) {
        if (title.contains(u8(key))) {
            tags << u8(tag);
            break;
        }
    }
    for (const char* c : corrections) {
        if (title.contains(u8(c))) {
            tags << u8("⚠정정");
            break;
        }
    }
    QString last;
    for (auto it = date.globalMatch(title); it.hasNext();) last = it.next().captured(1);
    if (!last.isEmpty()) tags << last;
    return tags.join(u' ');
}

QString buildIndex(const QString& doc, const QString& name, int maxLevel) {
    const QList<CanonHead> heads = canonHeads(doc);
    QStringList out;
    out << name + u8(" 색인 (") + QString::number(linesOf(doc).size()) + u8("줄, ") +
               QString::number(doc.size()) + u8("자 — 절을 고른 뒤 그 줄 범위만 읽어라)");
    QList<const CanonHead*> corrections;
    for (const CanonHead& h : heads) {
        if (h.level > maxLevel) continue;
        const QString tags = tagsOf(h.title);
        out << QStringLiteral("  ").repeated(std::max(0, h.level - 2)) + QStringLiteral("- L") +
                   QString::number(h.start) + u'-' + QString::number(h.end) + u' ' +
                   shortTitle(h.title, 35) + (tags.isEmpty() ? QString() : "  [" + tags + "]");
        if (tags.contains(u8("⚠정정"))) corrections << &h;
    }
    if (!corrections.isEmpty()) {
        out << u8("⚠ 정정·폐기·이관 절(같은 주제의 옛 절보다 우선):");
        for (const CanonHead* h : corrections)
            out << QStringLiteral("- L") + QString::number(h->start) + QStringLiteral(": ") +
                       shortTitle(h->title, 90);
    }
    return out.join(u'\n');
}

}  // namespace

const QStringList& canonFileNames() {
    static const QStringList names{
        u8("main.md"),           u8("방문서.md"),           u8("기획서.md"),
        u8("상세_개발_계획.md"), u8("통합_개발_기획서.md"), u8("xiltalk_협업방_스펙.md")};
    return names;
}

QString canonTemplate(const QString& date, const QString& title) {
    return u8("# ") + title +
           u8(" — 방 문서\n\n> 이 방의 기획서다(xiltalk §0d). AI는 매 턴 이 문서를 먼저 보고 "
              "답하며, 결정·할 일·\n> 미해결은 대화에서 자동으로 여기에 쌓인다. 결정은 지우지 "
              "않고 뒤집는다(supersedes).\n\n## 목적\n- (AI가 첫 대화에서 질문해 채운다: 이 방은 "
              "무엇을 위해 있나, 완료되면 무엇이 달라지나)\n\n## 결정 목록\n<!-- #id · 날짜 · "
              "문장 · 근거: 발언자 ts · supersedes:#id -->\n\n## 할 일\n<!-- - [ ] 담당 · 기한 · "
              "문장 (날짜) -->\n\n## 미해결\n<!-- - 질문 (날짜) -->\n\n## 하지 않는 것\n- (범위 "
              "밖으로 정한 것 — 범위 팽창 방지)\n\n## 변경 이력\n- ") +
           date + u8(": 방 문서 생성(템플릿)\n");
}

CanonMarkers splitCanonMarkers(const QString& text) {
    const QString prefixes[] = {QString::fromLatin1(kBasisPrefix),
                                QString::fromLatin1(kDecisionPrefix),
                                QString::fromLatin1(kTodoPrefix), QString::fromLatin1(kOpenPrefix)};
    CanonMarkers out;
    bool any = false;
    for (const QString& p : prefixes) any = any || text.contains(p);
    if (!any) {
        out.rest = text;
        return out;
    }
    QStringList kept;
    for (const QString& line : linesOf(text)) {
        const QString lt = leftTrimmed(line);
        bool taken = false;
        for (const QString& p : prefixes) {
            if (!lt.startsWith(p)) continue;
            taken = true;
            out.found = true;
            const QString value = lt.mid(p.size()).trimmed();
            if (!value.isEmpty()) {
                out.values[p].append(value);
                if (p == prefixes[0] && !out.basis) out.basis = value;
            }
            break;
        }
        if (!taken) kept << line;
    }
    out.rest = rightTrimmed(kept.join(u'\n'));
    return out;
}

std::optional<std::pair<QString, QString>> parseBasis(const QString& value) {
    static const QRegularExpression lead(u8("^[\\s:·\\-—]+"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    const QString s = value.trimmed();
    if (s.isEmpty()) return std::nullopt;
    const QString grade = s.left(1).toLower();
    if (grade != u"a" && grade != u"b" && grade != u"c") return std::nullopt;
    QString rest = s.mid(1);
    rest.remove(lead);
    return std::make_pair(grade, rest.trimmed());
}

std::pair<std::optional<QString>, QString> parseDecision(const QString& value) {
    static const QRegularExpression re(
        QStringLiteral("\\[?\\s*supersedes\\s*:\\s*#?(\\d+)\\s*\\]?"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression ws(QStringLiteral("\\s+"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    const auto m = re.match(value);
    if (!m.hasMatch()) return {std::nullopt, value.trimmed()};
    QString sentence = value.left(m.capturedStart()) + u' ' + value.mid(m.capturedEnd());
    sentence.replace(ws, QStringLiteral(" "));
    return {QStringLiteral("#") + m.captured(1), sentence.trimmed()};
}

QList<CanonDecision> decisions(const QString& doc) {
    QList<CanonDecision> out;
    for (const QString& line : linesOf(sectionBody(doc, u8("결정 목록")))) {
        const auto m = decisionRe().match(line);
        if (!m.hasMatch()) continue;
        bool ok = false;
        const int id = m.captured(1).toInt(&ok);
        if (ok) out.append({id, m.captured(2)});
    }
    return out;
}

QList<CanonDecision> liveDecisions(const QString& doc) {
    static const QRegularExpression sup(QStringLiteral("supersedes:#(\\d+)"));
    const QList<CanonDecision> all = decisions(doc);
    QSet<int> dead;
    for (const auto& d : all)
        for (auto it = sup.globalMatch(d.text); it.hasNext();)
            dead.insert(it.next().captured(1).toInt());
    QList<CanonDecision> out;
    for (const auto& d : all)
        if (!dead.contains(d.id)) out.append(d);
    return out;
}

QString recentDecisions(const QString& doc) {
    const QList<CanonDecision> live = liveDecisions(doc);
    QStringList out;
    for (qsizetype i = std::max<qsizetype>(0, live.size() - 10); i < live.size(); ++i)
        out << QStringLiteral("- #") + QString::number(live[i].id) + u8(" · ") + live[i].text;
    return out.join(u'\n');
}

std::optional<int> conflictingDecision(const QString& doc, const QString& sentence) {
    const QSet<QString> k = keywords(sentence);
    if (k.size() < 2) return std::nullopt;
    const QList<CanonDecision> live = liveDecisions(doc);
    for (auto it = live.crbegin(); it != live.crend(); ++it) {
        const QStringList parts = it->text.split(u8("·"));
        const QString body = parts.size() > 2 ? parts[1] : it->text;
        const QSet<QString> d = keywords(body);
        if (d.size() < 2) continue;
        const int common = int(QSet<QString>(k).intersect(d).size());
        const int smaller = int(std::min(k.size(), d.size()));
        if (common >= 2 && double(common) / smaller >= 0.6) return it->id;
    }
    return std::nullopt;
}

int nextDecisionId(const QString& doc) {
    int top = 0;
    for (const auto& d : decisions(doc)) top = std::max(top, d.id);
    return top + 1;
}

std::optional<SectionRange> sectionRange(const QStringList& lines, const QString& name) {
    const QRegularExpression want(
        QStringLiteral("^#{1,4}\\s+") + QRegularExpression::escape(name) + QStringLiteral("\\s*$"),
        QRegularExpression::UseUnicodePropertiesOption);
    for (int i = 0; i < lines.size(); ++i) {
        if (!want.match(lines[i]).hasMatch()) continue;
        int end = i + 1;
        while (end < lines.size() && !headingRe().match(lines[end]).hasMatch()) ++end;
        return SectionRange{i, i + 1, end};
    }
    return std::nullopt;
}

QString sectionBody(const QString& doc, const QString& name) {
    const QStringList lines = linesOf(doc);
    const auto r = sectionRange(lines, name);
    if (!r) return {};
    return lines.mid(r->start, r->end - r->start).join(u'\n');
}

QString appendToSection(const QString& doc, const QString& name, const QString& line) {
    QStringList lines = linesOf(doc);
    const auto r = sectionRange(lines, name);
    if (!r)
        return doc + (doc.endsWith(u'\n') ? QString() : QStringLiteral("\n")) +
               QStringLiteral("\n## ") + name + u'\n' + line + u'\n';
    int at = r->heading + 1;
    for (int i = r->end - 1; i >= r->start; --i) {
        if (!lines[i].trimmed().isEmpty()) {
            at = i + 1;
            break;
        }
    }
    lines.insert(at, line);
    return lines.join(u'\n');
}

QString appendHistory(const QString& doc, const QString& date, const QString& text) {
    return appendToSection(doc, u8("변경 이력"),
                           QStringLiteral("- ") + date + QStringLiteral(": ") + text);
}

QList<CanonHead> canonHeads(const QString& doc) {
    const QStringList lines = linesOf(doc);
    QList<CanonHead> out;
    for (int i = 0; i < lines.size(); ++i) {
        const auto m = headingRe().match(lines[i]);
        if (!m.hasMatch()) continue;
        if (!out.isEmpty()) out.last().end = i;  // the line before this one, 1-based
        out.append({int(m.captured(1).size()), m.captured(2), i + 1, int(lines.size())});
    }
    return out;
}

QString canonIndex(const QString& doc, const QString& name) {
    QString text = buildIndex(doc, name, 4);
    if (text.size() > 6000) text = buildIndex(doc, name, 3);
    if (text.size() > 6000) text = buildIndex(doc, name, 2);
    if (text.size() > 6000) text = text.left(5999) + u8("…");
    return text;
}

QString canonSectionHint(const QString& doc) {
    for (const CanonHead& h : canonHeads(doc))
        if (h.level == 2 && h.title.contains(u8("결정")))
            return QStringLiteral("L") + QString::number(h.start) + u'-' + QString::number(h.end);
    return {};
}

CanonApplied applyCanonValues(const QString& doc, const CanonMarkers& markers, const QString& date,
                              const QString& speakerTs, const QString& threadId) {
    CanonApplied out;
    out.doc = doc;
    QStringList history;
    for (const QString& value : markers[QString::fromLatin1(kDecisionPrefix)]) {
        const auto [supersedes, sentence] = parseDecision(value);
        if (sentence.isEmpty()) continue;
        const std::optional<int> clash =
            supersedes ? std::nullopt : conflictingDecision(out.doc, sentence);
        if (clash) {
            const QString c = QString::number(*clash);
            out.doc = appendToSection(
                out.doc, u8("미해결"),
                u8("- (결정 충돌) ") + sentence + u8(" — 기존 결정 #") + c +
                    u8("와 같은 주제인데 supersedes 없음. 뒤집으려면 supersedes:#") + c +
                    u8(" 로 다시 결정 (") + date + u8(")"));
            out.conflicts << QStringLiteral("#") + c;
            history << u8("결정 충돌 → 미해결(#") + c + u8(")");
            continue;
        }
        const int n = nextDecisionId(out.doc);
        out.doc =
            appendToSection(out.doc, u8("결정 목록"),
                            QStringLiteral("- #") + QString::number(n) + u8(" · ") + date +
                                u8(" · ") + sentence + u8(" · 근거: ") + speakerTs +
                                (supersedes ? u8(" · supersedes:") + *supersedes : QString()));
        out.decisions << QStringLiteral("#") + QString::number(n);
        history << u8("결정 #") + QString::number(n) + u8(" 기록") +
                       (supersedes ? u8("(") + *supersedes + u8(" 뒤집음)") : QString());
    }
    for (const QString& value : markers[QString::fromLatin1(kTodoPrefix)]) {
        out.doc =
            appendToSection(out.doc, u8("할 일"), u8("- [ ] ") + value + u8(" (") + date + u8(")"));
        ++out.todos;
    }
    if (out.todos > 0) history << u8("할 일 +") + QString::number(out.todos);
    for (const QString& value : markers[QString::fromLatin1(kOpenPrefix)]) {
        out.doc =
            appendToSection(out.doc, u8("미해결"), u8("- ") + value + u8(" (") + date + u8(")"));
        ++out.opens;
    }
    if (out.opens > 0) history << u8("미해결 +") + QString::number(out.opens);
    if (!history.isEmpty()) {
        out.doc = appendHistory(out.doc, date,
                                history.join(QStringLiteral(", ")) + u8(" — 대화 ") + threadId +
                                    u8(" (") + speakerTs + u8(")"));
        out.changed = true;
    }
    return out;
}

QString canonPromptBlock(const QString& doc, const QString& fileName, const QString& outputDir,
                         const QString& parentBlock) {
    QStringList out;
    out << u8("[방 문서 — §0d] 이 방의 기획서: ") + fileName + u8(" (") +
               QString::number(linesOf(doc).size()) +
               u8("줄). 명령을 받으면 코드·기억·짐작보다 먼저 아래 색인에서 관련 절을 고르고 그 "
                  "줄 범위만 읽어라(전체를 읽지 말 것). 답 끝에 근거 줄을 반드시 적어라: `") +
               QString::fromLatin1(kBasisPrefix) +
               u8(" a|b|c §<절>` — a=기획서에 있고 결정됨(그대로 수행, 되묻지 말 것) / b=있지만 "
                  "애매하거나 지시와 어긋남(어긋나는 지점을 짚고 사용자 결정 후 진행) / c=없음(코딩"
                  "하지 말고 목적·완료 기준·하지 않는 것을 묻고 설계안을 적은 뒤 승인을 받아라). "
                  "사용자가 **말로** 내린 결정만 `") +
               QString::fromLatin1(kDecisionPrefix) +
               u8(" <문장> [supersedes:#id]` (같은 주제의 기존 결정을 뒤집으면 supersedes 필수 — "
                  "없으면 미해결로 간다), 할 일은 `") +
               QString::fromLatin1(kTodoPrefix) + u8(" <담당> <기한?> <문장>`, 미해결 질문은 `") +
               QString::fromLatin1(kOpenPrefix) +
               u8(" <질문>` 을 각각 한 줄씩 답 끝에 붙여라. AI가 지어내는 결정은 금지. 마커 줄은 "
                  "본문에서 떼어져 방 문서에 기록되고 말풍선 배지로 보인다. 산출물은 `") +
               outputDir +
               u8("` 아래에 저장하라 — 이 폴더는 방이 만들어질 때 자동으로 공유돼 있어서, 저장하는 "
                  "순간 링크가 산다(§0d 7d).");
    out << u8("--- 색인 ---");
    out << canonIndex(doc, fileName);
    const QString recent = recentDecisions(doc);
    if (!recent.isEmpty()) {
        out << u8("--- 최근 결정(살아 있는 것) ---");
        out << recent;
    }
    if (!parentBlock.isEmpty()) out << parentBlock;
    return out.join(u'\n');
}

QString parentCanonBlock(const QList<CanonAncestor>& nearestFirst) {
    if (nearestFirst.isEmpty()) return {};
    QStringList out;
    out << u8("--- 상위 방 상속 (§4a-2 7) ---");
    QStringList chain;
    for (auto it = nearestFirst.crbegin(); it != nearestFirst.crend(); ++it)
        chain << u8("\"") + it->title + u8("\"");
    out << u8("이 방은 ") + chain.join(QStringLiteral(" > ")) +
               u8(" 아래의 방이다. 아래는 **상위 방 문서**들의 색인이다 — 읽기 전용으로 이어받는다"
                  "(상위 방 대화 이력은 오지 않는다). 근거가 이 방 문서에 없으면 가까운 상위 "
                  "방부터 "
                  "색인을 훑고 **필요한 절의 줄 범위만** 읽어라. 상위 방 절을 근거로 쓸 때는 `") +
               QString::fromLatin1(kBasisPrefix) +
               u8("` 에 `§메인.<절>`·`§부모.<절>`로 어느 방인지 적어라. 이 턴에서 생긴 결정·할 "
                  "일·미해결은 **이 방 문서에만** 쌓인다 — 상위 방 문서는 고치지 말 것. 결정이 "
                  "어긋나면 가까운 방이 이기고, 어긋난 지점을 답에 한 줄 알려라.");
    for (int i = 0; i < nearestFirst.size(); ++i) {
        const CanonAncestor& a = nearestFirst[i];
        const QString label = i == nearestFirst.size() - 1 ? u8("메인방") : u8("부모방");
        out << label + u8(" \"") + a.title + u8("\" 문서: ") + a.fileName;
        if (a.rulesPath)
            out << label + u8(" 폴더 규칙(") + *a.rulesPath +
                       u8(")도 이 방 규칙 앞에 깔려 있다 — 같은 항목은 이 방 것이 우선(§13-12 결정 "
                          "(가)).");
        out << canonIndex(a.doc, label + u' ' + a.fileName);
        if (i == 0) {
            const QString hint = canonSectionHint(a.doc);
            if (!hint.isEmpty())
                out << label + u8(" 결정 목록은 위 색인의 ") + hint +
                           u8(" 다 — 이 방 문서로 판단이 서면 읽지 말고, 이 방 문서에 근거가 "
                              "없거나 "
                              "사용자 의도가 분명하지 않을 때만 그 줄 범위를 읽어라.");
        }
    }
    return out.join(u'\n');
}

}  // namespace vq::app
