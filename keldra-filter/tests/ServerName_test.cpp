#include "keldra-filter/ServerName.h"

#include <gtest/gtest.h>

#include "BrivetClient/RuleSet.h"
#include "keldra-filter/Hpack.h"

#include "PacketBuilders.h"

namespace keldra::filter {

void PrintTo(const ServerNameResult& result, std::ostream* out) {
    static const char* const kinds[] = {"needMore", "found", "none", "unreadable"};
    static const char* const protocols[] = {"", "tls ", "http "};
    *out << kinds[static_cast<int>(result.kind)] << "(" << protocols[static_cast<int>(result.protocol)];
    for (const auto& name : result.names) *out << name << ";";
    *out << ")";
}

namespace {

using namespace keldra::filter::test;

const auto unreadableTLS = ServerNameResult::unreadable(ServerNameResult::Protocol::tls);
const auto unreadableHTTP = ServerNameResult::unreadable(ServerNameResult::Protocol::http);
ServerNameResult names(std::vector<std::string> found) { return ServerNameResult::found(std::move(found)); }

ServerNameResult readBytes(const Bytes& bytes) { return ServerName::read(std::span<const std::uint8_t>(bytes)); }

ServerNameResult readPrefix(const Bytes& bytes, std::size_t size) {
    return ServerName::read(std::span<const std::uint8_t>(bytes).first(size));
}

// A ClientHello whose handshake message is `length` bytes long (header
// included), its name after padding, in records of up to 16 KiB.
Bytes clientHelloOfLength(std::string_view name, std::size_t length) {
    const std::size_t small = clientHelloFor(name, 1).size() - 5;
    std::vector<Bytes> extensions{extension(0x002b, {0x02, 0x03, 0x04}), extension(0x0015, Bytes(length - small + 1, 0)),
                                  serverNameExtension(name)};
    // Built as one oversized record, then split as a client would.
    Bytes body = clientHello(extensions);
    const std::size_t handshake = body.size() - 5;
    body[3] = static_cast<std::uint8_t>(handshake >> 8);
    body[4] = static_cast<std::uint8_t>(handshake);
    Bytes records;
    for (std::size_t at = 5; at < body.size(); at += 16384) {
        const std::size_t part = std::min<std::size_t>(16384, body.size() - at);
        append(records, {0x16, 0x03, 0x01});
        put16(records, part);
        records.insert(records.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                       body.begin() + static_cast<std::ptrdiff_t>(at + part));
    }
    return records;
}

TEST(ServerNameTLS, FindsTheNameWhateverTheExtensionOrder) {
    const Bytes versions = extension(0x002b, {0x02, 0x03, 0x04});
    const Bytes alpn = extension(0x0010, {0x00, 0x03, 0x02, 'h', '2'});
    const Bytes sni = serverNameExtension("Ads.Example.com");
    for (const auto& order : std::vector<std::vector<Bytes>>{{sni, versions, alpn}, {versions, alpn, sni},
                                                             {alpn, sni, versions}}) {
        EXPECT_EQ(readBytes(clientHello(order)), ServerNameResult::found("Ads.Example.com"));
    }
    EXPECT_EQ(readBytes(clientHello({versions, alpn})), ServerNameResult::none());
}

TEST(ServerNameTLS, WaitsForTheWholeFirstRecordUpTo16KiB) {
    const Bytes hello = clientHelloFor("late.example.com", 15000);
    ASSERT_GT(hello.size(), 15000u);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{1400},
                            hello.size() - 1}) {
        EXPECT_EQ(ServerName::read(std::span<const std::uint8_t>(hello).first(cut)), ServerNameResult::needMore())
            << cut;
    }
    EXPECT_EQ(readBytes(hello), ServerNameResult::found("late.example.com"));
    // Bytes after the first record change nothing.
    Bytes more = hello;
    append(more, Bytes(100, 0x17));
    EXPECT_EQ(readBytes(more), ServerNameResult::found("late.example.com"));
}

TEST(ServerNameTLS, ReassemblesAClientHelloSplitOverManyRecords) {
    const Bytes hello = clientHelloFor("split.example.com", 300);
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{64}, std::size_t{200}}) {
        const Bytes records = inRecordsOf(hello, size);
        EXPECT_EQ(readBytes(records), ServerNameResult::found("split.example.com")) << size;
        // Every cut before the end of the name waits; the name is given only whole.
        std::size_t firstFound = records.size();
        for (std::size_t cut = 0; cut < records.size(); ++cut) {
            const auto result = readPrefix(records, cut);
            if (result.kind == ServerNameResult::Kind::found) {
                firstFound = std::min(firstFound, cut);
                EXPECT_EQ(result, ServerNameResult::found("split.example.com")) << size << " " << cut;
            } else {
                EXPECT_EQ(result, ServerNameResult::needMore()) << size << " " << cut;
            }
        }
        EXPECT_GE(firstFound, records.size() - size - 5) << size;
    }

    // The largest ClientHello read, in records of one byte: the stream bound
    // covers it.
    const Bytes largest = clientHelloOfLength("far.example.com", ServerName::maxClientHello);
    const Bytes bytewise = inRecordsOf(largest, 1);
    EXPECT_EQ(bytewise.size(), ServerName::maxTLSStream);
    EXPECT_LE(bytewise.size(), ServerName::maxNeeded);
    EXPECT_EQ(readBytes(largest), ServerNameResult::found("far.example.com"));
    EXPECT_EQ(readBytes(bytewise), ServerNameResult::found("far.example.com"));
    EXPECT_EQ(readPrefix(bytewise, bytewise.size() - 1), ServerNameResult::needMore());
}

TEST(ServerNameTLS, OtherRecordsAndOverlongHellosCannotBeRead) {
    const Bytes records = inRecordsOf(clientHelloFor("mixed.example.com", 100), 64);
    // An alert, change-cipher-spec or application-data record before the
    // ClientHello is whole, or ahead of it: servers refuse it, and the name
    // cannot be read.
    for (std::uint8_t type : {std::uint8_t{0x15}, std::uint8_t{0x14}, std::uint8_t{0x17}}) {
        Bytes mixed(records.begin(), records.begin() + 69);
        append(mixed, {type, 0x03, 0x03, 0x00, 0x01, 0x00});
        append(mixed, Bytes(records.begin() + 69, records.end()));
        EXPECT_EQ(readBytes(mixed), unreadableTLS) << int{type};
        Bytes ahead{type, 0x03, 0x03, 0x00, 0x01, 0x01};
        append(ahead, records);
        EXPECT_EQ(readBytes(ahead), unreadableTLS) << int{type};
    }
    EXPECT_EQ(readBytes({0x15}), ServerNameResult::needMore());
    EXPECT_EQ(readBytes({0x15, 0x00}), ServerNameResult::none());
    // Empty handshake records are skipped, as servers skip them: before the
    // hello, between its records, and many of them.
    Bytes empties;
    for (int i = 0; i < 40; ++i) append(empties, {0x16, 0x03, 0x01, 0x00, 0x00});
    for (std::size_t at : {std::size_t{0}, std::size_t{69}, std::size_t{138}}) {
        Bytes padded(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(at));
        append(padded, empties);
        append(padded, Bytes(records.begin() + static_cast<std::ptrdiff_t>(at), records.end()));
        EXPECT_EQ(readBytes(padded), ServerNameResult::found("mixed.example.com")) << at;
    }
    // So many that the stream bound comes first: it cannot be read.
    Bytes flood;
    while (flood.size() < ServerName::maxTLSStream) append(flood, {0x16, 0x03, 0x01, 0x00, 0x00});
    EXPECT_EQ(readBytes(flood), unreadableTLS);
    // After the name, other records change nothing.
    Bytes after = records;
    append(after, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
    EXPECT_EQ(readBytes(after), ServerNameResult::found("mixed.example.com"));

    // A ClientHello longer than the bound is read as far as the bound: a name
    // beyond it cannot be read, whatever the records.
    const Bytes longer = clientHelloOfLength("beyond.example.com", ServerName::maxClientHello + 1);
    EXPECT_EQ(readBytes(longer), unreadableTLS);
    EXPECT_EQ(readBytes(inRecordsOf(longer, 64)), unreadableTLS);
    // One whose name comes early is read.
    Bytes early = clientHello({serverNameExtension("early.example.com"), extension(0x0015, Bytes(20000, 0))});
    const std::size_t handshake = early.size() - 5;
    early[3] = static_cast<std::uint8_t>(handshake >> 8);
    early[4] = static_cast<std::uint8_t>(handshake);
    EXPECT_EQ(readBytes(inRecordsOf(early, 1000)), ServerNameResult::found("early.example.com"));
}

TEST(ServerNameTLS, MalformedRecordsCannotBeRead) {
    Bytes hello = clientHelloFor("x.example");
    Bytes oversized = hello;
    oversized[3] = 0x40;  // a record length of 16 KiB + more
    oversized[4] = 0x01;
    EXPECT_EQ(readBytes(oversized), unreadableTLS);
    Bytes notHello = hello;
    notHello[5] = 0x02;  // ServerHello
    EXPECT_EQ(readBytes(notHello), unreadableTLS);
    EXPECT_EQ(readBytes({0x16, 0x02}), unreadableTLS);
    EXPECT_EQ(readBytes({0x16, 0x03, 0x01, 0x00, 0x00}), ServerNameResult::needMore());
    // An extension whose length runs past the record.
    Bytes cut = clientHello({serverNameExtension("y.example")});
    cut[cut.size() - 12] = 0xff;
    EXPECT_EQ(readBytes(cut), unreadableTLS);
    // A name with a control character or a blank, or an empty one.
    EXPECT_EQ(readBytes(clientHelloFor("a\nb.example")), unreadableTLS);
    EXPECT_EQ(readBytes(clientHelloFor("")), unreadableTLS);
    // Every name counts: two server_name extensions, or two entries in one.
    Bytes two = serverNameExtension("first.example");
    append(two, {0x00, 0x00, 0x0e});
    append(two, bytesOf("second.example"));
    two[3] = static_cast<std::uint8_t>(two.size() - 4);
    two[5] = static_cast<std::uint8_t>(two.size() - 6);
    EXPECT_EQ(readBytes(clientHello({two})), names({"first.example", "second.example"}));
    EXPECT_EQ(readBytes(clientHello({serverNameExtension("a.example"), serverNameExtension("b.example")})),
              names({"a.example", "b.example"}));
}

TEST(ServerNameHTTP, ReadsTheHostHeader) {
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost: ads.example.com\r\n\r\n"),
              ServerNameResult::found("ads.example.com"));
    EXPECT_EQ(ServerName::read("POST /a HTTP/1.0\r\nAccept: */*\r\nhOST:\t x.test:8080 \r\n\r\n"),
              ServerNameResult::found("x.test"));
    // Userinfo is no part of the name.
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost: user:pw@Ads.example.com\r\n\r\n"),
              ServerNameResult::found("Ads.example.com"));
    // An IPv6 literal is an address, not a name.
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\nHost: [2001:db8::1]:80\n\n"), ServerNameResult::none());
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nX-Host: a.test\r\n\r\n"), ServerNameResult::none());
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost: \r\n\r\n"), ServerNameResult::none());
}

TEST(ServerNameHTTP, WaitsForTheHeadsEndAndGivesUpOnOtherProtocols) {
    EXPECT_EQ(ServerName::read(""), ServerNameResult::needMore());
    EXPECT_EQ(ServerName::read("GE"), ServerNameResult::needMore());
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost: ads.exa"), ServerNameResult::needMore());
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost: wait.example\r\nAccept: */*\r\n"), ServerNameResult::needMore());
    EXPECT_EQ(ServerName::read("SSH-2.0-OpenSSH\r\n"), ServerNameResult::none());
    EXPECT_EQ(ServerName::read("get / HTTP/1.1\r\nHost: a\r\n\r\n"), ServerNameResult::none());
    EXPECT_EQ(ServerName::read("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), ServerNameResult::none());
    // A simple request (HTTP/0.9) has no headers to some servers; others
    // read a Host after it. It keeps the name its URL gives.
    EXPECT_EQ(ServerName::read("GET /\r\n"), unreadableHTTP);
    EXPECT_EQ(ServerName::read("GET /\r\nHost: blocked.example\r\n\r\n"), unreadableHTTP);
    EXPECT_EQ(ServerName::read("GET http://simple.example/\r\n"),
              ServerNameResult::unreadable(ServerNameResult::Protocol::http, {"simple.example"}));
    // A lone CR ends a header line to some servers.
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nX-Foo: a\rHost: blocked.example\r\n\r\n"), unreadableHTTP);
    // A request line that servers take but cannot be read here: too many
    // words, no version, another separator after the method.
    for (const char* bad : {"GET /a b HTTP/1.1\r\n", "GET / XTTP/1.1\r\n", "GET\r\n", "GET\x0b/ HTTP/1.1\r\n"}) {
        EXPECT_EQ(ServerName::read(std::string(bad) + "Host: a.example\r\n\r\n"),
                  std::string_view(bad).find('\x0b') == std::string_view::npos ? unreadableHTTP
                                                                              : ServerNameResult::found("a.example"))
            << bad;
    }
    // A head that goes on past 16 KiB cannot be read; it keeps the names
    // read before the bound.
    const std::string pad = "X-Pad: " + std::string(ServerName::maxHTTPHead, 'a');
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\n" + pad), unreadableHTTP);
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost: early.example\r\n" + pad),
              ServerNameResult::unreadable(ServerNameResult::Protocol::http, {"early.example"}));
}

TEST(ServerNameHTTP, ReadsTheRequestLineAsLenientServersDo) {
    // Leading CR, LF, blanks and tabs are skipped; runs of blanks and tabs
    // (and the other white space a server splits at) separate the words.
    for (const char* start : {"\r\n\r\n", "\n\n", " ", "\t", "\r\r\n", "\r\r", " \r\n\t", "\x0b", "\x1c", "\xa0"}) {
        EXPECT_EQ(ServerName::read(std::string(start) + "GET / HTTP/1.1\r\nHost: after.example\r\n\r\n"),
                  ServerNameResult::found("after.example"))
            << start;
    }
    for (const char* line : {"GET\t/\tHTTP/1.1", "GET /\tHTTP/1.1", "GET / HTTP/1.1 ", "GET  /  HTTP/1.1\t",
                             "GET\x0c/\x1fHTTP/1.1\r", "GET\xa0/\x85HTTP/1.1"}) {
        EXPECT_EQ(ServerName::read(std::string(line) + "\r\nHost: tab.example\r\n\r\n"),
                  ServerNameResult::found("tab.example"))
            << line;
    }
    for (const char* start : {"\r", "\r\n", "\n\r\n", "\r\nGE", " \t", "\nGET / HTTP/1.1\r\n"}) {
        EXPECT_EQ(ServerName::read(start), ServerNameResult::needMore()) << start;
    }
    // Empty lines count towards the bound of the head.
    EXPECT_EQ(ServerName::read(std::string(ServerName::maxHTTPHead, '\n') + "GET / HTTP/1.1\nHost: a.example\n\n"),
              unreadableHTTP);
}

TEST(ServerNameHTTP, EveryNameTheHeadCarriesCounts) {
    // Servers disagree on which name wins: the URL's and every Host header's.
    EXPECT_EQ(ServerName::read("GET http://abs.example/page HTTP/1.1\r\nHost: other.example\r\n\r\n"),
              names({"abs.example", "other.example"}));
    EXPECT_EQ(ServerName::read("GET  http://abs.example/ HTTP/1.1\r\nHost: other.example\r\n\r\n"),
              names({"abs.example", "other.example"}));
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost: first.example\r\nHOST: second.example\r\n\r\n"),
              names({"first.example", "second.example"}));
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost : spaced.example\r\n\r\n"),
              ServerNameResult::found("spaced.example"));
    // Userinfo, port, query and fragment are no part of the URL's name.
    EXPECT_EQ(ServerName::read("GET https://user:secret@Abs.Example:8443/p?q=1 HTTP/1.1\r\n\r\n"),
              ServerNameResult::found("Abs.Example"));
    EXPECT_EQ(ServerName::read("POST HTTP://query.example?x=@y HTTP/1.0\n\n"), ServerNameResult::found("query.example"));
    EXPECT_EQ(ServerName::read("GET http://frag.example#top HTTP/1.1\n\n"), ServerNameResult::found("frag.example"));
    EXPECT_EQ(ServerName::read("GET http://abs.exa"), ServerNameResult::needMore());
    // An address or an empty host in the URL adds no name.
    EXPECT_EQ(ServerName::read("GET http://[::1]:80/ HTTP/1.1\r\nHost: a.example\r\n\r\n"),
              ServerNameResult::found("a.example"));
    EXPECT_EQ(ServerName::read("GET http:///x HTTP/1.1\r\n\r\n"), ServerNameResult::none());
    // A path that merely holds "://" is no absolute URL.
    EXPECT_EQ(ServerName::read("GET /go?to=http://x.example HTTP/1.1\r\nHost: origin.example\r\n\r\n"),
              ServerNameResult::found("origin.example"));
    // A folded line continues the value; two names folded together are no host.
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost:\r\n folded.example\r\n\r\n"),
              ServerNameResult::found("folded.example"));
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost: a.example\r\n\tb.example\r\n\r\n"), unreadableHTTP);
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost: a.example\r\n \r\nAccept: */*\r\n\r\n"),
              ServerNameResult::found("a.example"));
}

TEST(ServerNameHTTP, AHostInUTF8IsDecidedLikeItsASCIIForm) {
    const std::string host = "b\xc3\xbc" "cher.example";  // bücher.example
    EXPECT_EQ(ServerName::read("GET / HTTP/1.1\r\nHost: " + host + ":80\r\n\r\n"), ServerNameResult::found(host));
    const brivet::RuleSet rules({}, {{"domain_suffix", "xn--bcher-kva.example"}}, {}, {});
    const auto found = ServerName::read("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(rules.decide(found.names.at(0)), brivet::HostDecision::blockCustom());
    // Through an absolute URL and in a ClientHello alike.
    EXPECT_EQ(ServerName::read("GET http://" + host + "/ HTTP/1.1\r\n\r\n"), ServerNameResult::found(host));
    EXPECT_EQ(readBytes(clientHelloFor(host)), ServerNameResult::found(host));
    // Malformed UTF-8 is no name: a stray byte, an overlong dot, a surrogate,
    // a cut sequence, a C1 control.
    for (const char* bad : {"b\xfc" "cher.example", "a\xc0\xae" "example", "\xed\xa0\x80.example", "bad\xc3",
                            "a\xc2\x85" "b.example"}) {
        EXPECT_EQ(ServerName::read(std::string("GET / HTTP/1.1\r\nHost: ") + bad + "\r\n\r\n"), unreadableHTTP)
            << bad;
    }
}

Bytes hex(std::string_view digits) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < digits.size();) {
        if (digits[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
    Bytes out{static_cast<std::uint8_t>(payload.size() >> 16)};
    put16(out, payload.size());
    out.push_back(type);
    out.push_back(flags);
    put16(out, stream >> 16);
    put16(out, stream & 0xffff);
    append(out, payload);
    return out;
}

// The client preface, its SETTINGS and WINDOW_UPDATE, then `frames`.
Bytes http2(const std::vector<Bytes>& frames) {
    Bytes out = bytesOf("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    append(out, frame(0x4, 0, 0, hex("0003 00000064 0004 00a00000")));
    append(out, frame(0x8, 0, 0, hex("00ef0001")));
    for (const auto& f : frames) append(out, f);
    return out;
}

// A literal field without indexing, with a literal name; plain text.
Bytes literal(std::string_view name, std::string_view value) {
    Bytes out{0x00, static_cast<std::uint8_t>(name.size())};
    append(out, bytesOf(name));
    out.push_back(static_cast<std::uint8_t>(value.size()));
    append(out, bytesOf(value));
    return out;
}

TEST(ServerNameHPACK, DecodesTheHuffmanCode) {
    // Strings of the header blocks in the examples of the HPACK standard.
    const std::vector<std::pair<const char*, const char*>> examples{
        {"f1e3 c2e5 f23a 6ba0 ab90 f4ff", "www.example.com"},
        {"a8eb 1064 9cbf", "no-cache"},
        {"25a8 49e9 5ba9 7d7f", "custom-key"},
        {"25a8 49e9 5bb8 e8b4 bf", "custom-value"},
        {"6402", "302"},
        {"aec3 771a 4b", "private"},
        {"d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
        {"9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3", "https://www.example.com"},
        {"", ""},
    };
    for (const auto& [coded, text] : examples) EXPECT_EQ(hpack::huffmanDecode(hex(coded)), std::string(text)) << text;
    // Padding of eight bits or more, padding with a zero bit, and the
    // end-of-string code are malformed.
    EXPECT_EQ(hpack::huffmanDecode(hex("6402 ff")), std::nullopt);
    EXPECT_EQ(hpack::huffmanDecode(hex("641e")), std::nullopt);
    EXPECT_EQ(hpack::huffmanDecode(hex("ffff fffc")), std::nullopt);
    EXPECT_EQ(hpack::huffmanDecode(hex("ffff ffff")), std::nullopt);
}

TEST(ServerNameHPACK, DecodesHeaderBlocksWithTheirTables) {
    using Fields = std::vector<hpack::HeaderField>;
    // A request of the HPACK examples, Huffman-coded and not.
    const Fields request{{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
    EXPECT_EQ(hpack::decodeHeaderBlock(hex("8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff")), request);
    EXPECT_EQ(hpack::decodeHeaderBlock(hex("8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d")), request);
    // An entry added to the dynamic table is found again at index 62; a size
    // update to zero empties the table.
    EXPECT_EQ(hpack::decodeHeaderBlock(hex("4003 6b65 7901 76 be")), (Fields{{"key", "v"}, {"key", "v"}}));
    EXPECT_EQ(hpack::decodeHeaderBlock(hex("4003 6b65 7901 76 20 be")), std::nullopt);
    // Index 0, an index past both tables, a string longer than the block, an
    // integer that never ends.
    for (const char* bad : {"80", "bf", "0f 2f", "0003 6b65", "ff ffff ffff ff"}) {
        EXPECT_EQ(hpack::decodeHeaderBlock(hex(bad)), std::nullopt) << bad;
    }
}

TEST(ServerNameHTTP2, ReadsTheAuthorityOfTheFirstRequest) {
    const Bytes exampleRequest = hex("8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff");
    const Bytes stream = http2({frame(0x1, 0x5, 1, exampleRequest)});
    EXPECT_EQ(readBytes(stream), ServerNameResult::found("www.example.com"));
    for (std::size_t cut = 0; cut < stream.size(); ++cut) EXPECT_EQ(readPrefix(stream, cut), ServerNameResult::needMore()) << cut;

    // Padding and priority in the HEADERS frame, a port, and a block split
    // over CONTINUATION frames.
    Bytes block = hex("8286 84");
    append(block, literal(":authority", "split.example:8080"));
    Bytes padded{3, 0, 0, 0, 0, 16};
    append(padded, block);
    append(padded, {0, 0, 0});
    EXPECT_EQ(readBytes(http2({frame(0x1, 0x2c, 1, padded)})), ServerNameResult::found("split.example"));
    const Bytes first(block.begin(), block.begin() + 5), second(block.begin() + 5, block.begin() + 12),
        third(block.begin() + 12, block.end());
    EXPECT_EQ(readBytes(http2({frame(0x1, 0x1, 3, first), frame(0x9, 0, 3, second), frame(0x9, 0x4, 3, third)})),
              ServerNameResult::found("split.example"));
    // Frames to be ignored before the request.
    EXPECT_EQ(readBytes(http2({frame(0x2, 0, 3, hex("00000000 0f")), frame(0xfa, 0, 0, hex("01")),
                               frame(0x1, 0x4, 5, block)})),
              ServerNameResult::found("split.example"));
    // A Host field when there is no :authority.
    Bytes hostOnly = hex("8286 84");
    append(hostOnly, literal("host", "h.example"));
    EXPECT_EQ(readBytes(http2({frame(0x1, 0x4, 1, hostOnly)})), ServerNameResult::found("h.example"));
    // Both name the host: each counts, userinfo cut off.
    Bytes both = hex("8286 84");
    append(both, literal(":authority", "a.example"));
    append(both, literal("host", "user@h.example"));
    EXPECT_EQ(readBytes(http2({frame(0x1, 0x4, 1, both)})), names({"a.example", "h.example"}));
}

TEST(ServerNameHTTP2, MalformedStartsCannotBeRead) {
    Bytes block = hex("8286 84");
    append(block, literal(":authority", "x.example"));
    const auto none = ServerNameResult::none();
    const auto& bad = unreadableHTTP;
    // Another frame between HEADERS and its CONTINUATION.
    EXPECT_EQ(readBytes(http2({frame(0x1, 0x1, 1, Bytes(block.begin(), block.begin() + 4)), frame(0x8, 0, 0, hex("00000001")),
                               frame(0x9, 0x4, 1, Bytes(block.begin() + 4, block.end()))})),
              bad);
    // Data before any request, HEADERS on stream 0, padding longer than the
    // frame, a broken header block, no name at all, an address.
    EXPECT_EQ(readBytes(http2({frame(0x0, 0, 1, hex("00"))})), bad);
    EXPECT_EQ(readBytes(http2({frame(0x1, 0x4, 0, block)})), bad);
    EXPECT_EQ(readBytes(http2({frame(0x1, 0xc, 1, hex("ff 8286"))})), bad);
    EXPECT_EQ(readBytes(http2({frame(0x1, 0x4, 1, hex("8286 84 bf"))})), bad);
    EXPECT_EQ(readBytes(http2({frame(0x1, 0x4, 1, hex("8286 84"))})), none);
    Bytes address = hex("8286 84");
    append(address, literal(":authority", "[::1]:80"));
    EXPECT_EQ(readBytes(http2({frame(0x1, 0x4, 1, address)})), none);
    // A start that is not the preface after all is read as HTTP/1.
    EXPECT_EQ(ServerName::read("PRI * HTTP/2.0\r\n\r\nXX"), none);
    // Set-up frames that run past the bound cannot be read.
    std::vector<Bytes> pings(ServerName::maxHTTP2Start / 17 + 1, frame(0x6, 0, 0, Bytes(8, 0)));
    EXPECT_EQ(readBytes(http2(pings)), bad);
}

TEST(StartReader, TheWorkOfEachPieceDoesNotGrowWithTheStartAlreadyRead) {
    // A start fed a byte at a time, as a client writing one-byte pieces
    // sends it: the bytes looked at for the last pieces are no more than
    // for the first ones, and the result is the one of reading it at once.
    Bytes head = bytesOf("GET / HTTP/1.1\r\n");
    for (int i = 0; i < 300; ++i) append(head, bytesOf("X-Pad-" + std::to_string(i) + ": abcdefghijklmnopqrstuvwxyz\r\n"));
    append(head, bytesOf("Host: late.example\r\n\r\n"));
    Bytes block = hex("8286 84");
    append(block, literal(":authority", "late.example"));
    std::vector<Bytes> pings(700, frame(0x6, 0, 0, Bytes(8, 0)));
    pings.push_back(frame(0x1, 0x5, 1, block));
    for (const Bytes& start : {inRecordsOf(clientHelloFor("late.example", 14000), 1), head, http2(pings)}) {
        ASSERT_GT(start.size(), 8000u);
        StartReader reader;
        std::size_t early = 0, late = 0;
        ServerNameResult result;
        for (std::size_t size = 1; size <= start.size(); ++size) {
            const std::size_t before = reader.bytesRead();
            result = reader.feed(std::span<const std::uint8_t>(start).first(size));
            if (size <= 1000) early = std::max(early, reader.bytesRead() - before);
            if (size + 1000 > start.size()) late = std::max(late, reader.bytesRead() - before);
        }
        EXPECT_EQ(result, ServerNameResult::found("late.example"));
        EXPECT_EQ(result, readBytes(start));
        EXPECT_LE(late, std::max<std::size_t>(early, 64)) << start.size();
    }
}

}  // namespace
}  // namespace keldra::filter
