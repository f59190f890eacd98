#include "qhttp/request_parser.h"

#include <http_parser.h>

#include <QStringDecoder>

#include <cstring>

namespace qhttp {

QByteArray RequestHead::header(QByteArrayView name) const {
    for (const auto& [k, v] : headers)
        if (name.compare(k, Qt::CaseInsensitive) == 0) return v;
    return {};
}

struct RequestParser::Impl {
    http_parser parser{};
    http_parser_settings settings{};

    static RequestParser* self(http_parser* p) { return static_cast<RequestParser*>(p->data); }

    static int onMessageBegin(http_parser* p) {
        auto* s = self(p);
        s->head_ = RequestHead{};
        s->headerBytes_ = 0;
        s->lastWasValue_ = true;
        s->headStarted_ = true;
        return 0;
    }

    static int onUrl(http_parser* p, const char* at, size_t len) {
        auto* s = self(p);
        s->head_.target.append(at, qsizetype(len));
        if (s->head_.target.size() + 16 > s->limits_.maxRequestLine) {
            s->fail(414, "URI Too Long");
            return 1;
        }
        return 0;
    }

    static int onHeaderField(http_parser* p, const char* at, size_t len) {
        auto* s = self(p);
        if (s->lastWasValue_) {
            if (s->head_.headers.size() >= s->limits_.maxHeaders) {
                s->fail(431, "Request Header Fields Too Large");
                return 1;
            }
            s->head_.headers.append(QPair<QByteArray, QByteArray>());
            s->lastWasValue_ = false;
        }
        // A name is a token: a blank before the colon ("Content-Length : 5") makes the
        // field something else than what a server in front of us may have read.
        if (std::memchr(at, ' ', len) || std::memchr(at, '\t', len)) {
            s->fail(400, "Bad Request: a blank in a header name");
            return 1;
        }
        s->head_.headers.last().first.append(at, qsizetype(len));
        return s->countHeaderBytes(len);
    }

    static int onHeaderValue(http_parser* p, const char* at, size_t len) {
        auto* s = self(p);
        if (s->head_.headers.isEmpty()) return 1;
        // A value is visible characters, blanks and tabs. The parser skips other control
        // characters in places and keeps them in others, so one would have the framing
        // read a value differently from the parser ("Transfer-Encoding:\x0bchunked").
        for (size_t i = 0; i < len; ++i) {
            const auto c = static_cast<unsigned char>(at[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                s->fail(400, "Bad Request: a control character in a header value");
                return 1;
            }
        }
        s->lastWasValue_ = true;
        s->head_.headers.last().second.append(at, qsizetype(len));
        return s->countHeaderBytes(len);
    }

    static int onHeadersComplete(http_parser* p) {
        auto* s = self(p);
        RequestHead& h = s->head_;
        h.method = http_method_str(http_method(p->method));
        h.versionMajor = p->http_major;
        h.versionMinor = p->http_minor;
        h.keepAlive = http_should_keep_alive(p) != 0;
        h.chunked = (p->flags & F_CHUNKED) != 0;
        if (!h.chunked && p->content_length != ULLONG_MAX)
            h.contentLength = quint64(p->content_length);
        h.expectContinue = h.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0;
        if (p->upgrade || p->method == HTTP_CONNECT) {
            s->fail(501, "Not Implemented");
            return -1;
        }
        if (!s->hostNamedOnce()) {
            s->fail(400, "Bad Request: a request names its host once");
            return -1;
        }
        if (!s->transferCodingKnown()) {
            s->fail(501, "Not Implemented: only the chunked transfer coding");
            return -1;
        }
        if (!s->splitTarget()) {
            s->fail(400, "Bad Request");
            return -1;
        }
        s->state_ = State::HeadReady;
        http_parser_pause(p, 1);
        return 0;
    }

    static int onBody(http_parser* p, const char* at, size_t len) {
        auto* s = self(p);
        if (s->bodyOut_) s->bodyOut_->append(at, qsizetype(len));
        return 0;
    }

    static int onMessageComplete(http_parser* p) {
        auto* s = self(p);
        s->state_ = State::Done;
        http_parser_pause(p, 1);
        return 0;
    }
};

RequestParser::RequestParser(const Limits& limits) : limits_(limits), impl_(new Impl) {
    http_parser_init(&impl_->parser, HTTP_REQUEST);
    impl_->parser.data = this;
    auto& st = impl_->settings;
    http_parser_settings_init(&st);
    st.on_message_begin = &Impl::onMessageBegin;
    st.on_url = &Impl::onUrl;
    st.on_header_field = &Impl::onHeaderField;
    st.on_header_value = &Impl::onHeaderValue;
    st.on_headers_complete = &Impl::onHeadersComplete;
    st.on_body = &Impl::onBody;
    st.on_message_complete = &Impl::onMessageComplete;
}

RequestParser::~RequestParser() = default;

qsizetype RequestParser::feed(const char* data, qsizetype len, QByteArray* body) {
    if (state_ == State::HeadReady || state_ == State::Done || state_ == State::Failed || len <= 0)
        return 0;
    bodyOut_ = body;
    size_t n = http_parser_execute(&impl_->parser, &impl_->settings, data, size_t(len));
    bodyOut_ = nullptr;
    auto err = HTTP_PARSER_ERRNO(&impl_->parser);
    if (err != HPE_OK && err != HPE_PAUSED && state_ != State::Failed) {
        switch (err) {
            case HPE_HEADER_OVERFLOW:
                fail(431, "Request Header Fields Too Large");
                break;
            case HPE_INVALID_METHOD:
                fail(501, "Not Implemented");
                break;
            case HPE_INVALID_TRANSFER_ENCODING:
                fail(501, "Not Implemented: only the chunked transfer coding");
                break;
            default:
                fail(400, "Bad Request");
        }
    }
    return qsizetype(n);
}

void RequestParser::continueBody() {
    if (state_ != State::HeadReady) return;
    state_ = State::Body;
    http_parser_pause(&impl_->parser, 0);
}

void RequestParser::nextMessage() {
    if (state_ != State::Done) return;
    state_ = State::Head;
    headStarted_ = false;
    http_parser_pause(&impl_->parser, 0);
}

void RequestParser::fail(int status, QByteArray reason) {
    state_ = State::Failed;
    errorStatus_ = status;
    errorReason_ = std::move(reason);
}

int RequestParser::countHeaderBytes(size_t len) {
    headerBytes_ += qsizetype(len);
    if (headerBytes_ > limits_.maxHeaderBytes) {
        fail(431, "Request Header Fields Too Large");
        return 1;
    }
    return 0;
}

bool RequestParser::hostNamedOnce() const {
    int hosts = 0;
    for (const auto& [k, v] : head_.headers)
        if (k.compare("Host", Qt::CaseInsensitive) == 0) ++hosts;
    // HTTP/1.0 clients may leave it out; nobody may send two, which two servers on the
    // way could each read differently.
    const bool http11 = head_.versionMajor > 1 || head_.versionMinor >= 1;
    return hosts == 1 || (hosts == 0 && !http11);
}

namespace {
// Optional whitespace around a list element: blanks and tabs, nothing else.
QByteArray trimmedOws(const QByteArray& v) {
    qsizetype from = 0, to = v.size();
    while (from < to && (v[from] == ' ' || v[from] == '\t')) ++from;
    while (to > from && (v[to - 1] == ' ' || v[to - 1] == '\t')) --to;
    return v.mid(from, to - from);
}
}  // namespace

bool RequestParser::transferCodingKnown() const {
    // Every Transfer-Encoding field together must name exactly one coding, chunked:
    // any other would leave the body's end unknown to us.
    QList<QByteArray> codings;
    for (const auto& [k, v] : head_.headers) {
        if (k.compare("Transfer-Encoding", Qt::CaseInsensitive) != 0) continue;
        for (const QByteArray& c : v.split(','))
            if (QByteArray coding = trimmedOws(c); !coding.isEmpty()) codings.append(coding);
        if (codings.isEmpty()) return false;  // present but empty
    }
    return codings.isEmpty() ||
           (codings.size() == 1 && codings[0].compare("chunked", Qt::CaseInsensitive) == 0);
}

bool RequestParser::splitTarget() {
    http_parser_url u;
    http_parser_url_init(&u);
    const QByteArray& t = head_.target;
    if (t.isEmpty() || http_parser_parse_url(t.constData(), size_t(t.size()), 0, &u) != 0)
        return false;
    QByteArray rawPath = "/";
    if (u.field_set & (1 << UF_PATH))
        rawPath = t.mid(u.field_data[UF_PATH].off, u.field_data[UF_PATH].len);
    if (u.field_set & (1 << UF_QUERY))
        head_.query = t.mid(u.field_data[UF_QUERY].off, u.field_data[UF_QUERY].len);
    QByteArray decoded = QByteArray::fromPercentEncoding(rawPath);
    if (decoded.contains('\0')) return false;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    head_.path = utf8.decode(decoded);
    return !utf8.hasError();
}

}  // namespace qhttp
