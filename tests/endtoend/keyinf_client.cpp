// A client of the library's public header, built for Linux and Windows, so
// that an enrolment through the Windows DLL under Wine can be checked on the
// Linux side and both libraries can be asked the same of one store
// (end_to_end.sh):
//   keyinf-client enrol DIR SERIAL KEY-TYPE HASH-TYPE [SERIAL KEY-TYPE HASH-TYPE]...
//     TzGenP10WithDevSign for each; the Base64 request and envelope it gives
//     go to DIR/SERIAL-KEY-HASH.req and .p7, a line "enrol SERIAL KEY HASH
//     <result>" to standard output.
//   keyinf-client write-cert SERIAL DER-FILE [SERIAL DER-FILE]...
//     TzWriteCert for each: a line "write SERIAL FILE-NAME <result>".
//   keyinf-client answers [SERIAL SUBJECT]...
//     TzGetSN, GetKeySN and GetKeyType of each index (one past the last
//     too), then TzCheckCert of each pair: the same store must give the
//     same text on every system.
// Results are printed in hex. Exit status 0; 1 when a length the library
// gives disagrees with its text or a file cannot be read or written; 2 on
// bad usage.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvane/keyinf.h"

namespace {

int failures = 0;

void Fault(const std::string& what) {
    std::fprintf(stderr, "keyinf-client: %s\n", what.c_str());
    ++failures;
}

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
    return text;
}

// A BSTR as text: ASCII as it is, other code units as \uXXXX; "(null)" for none.
std::string Text(BSTR b) {
    if (b == nullptr) return "(null)";
    std::string out;
    for (uint32_t i = 0; i < SysStringLen(b); ++i) {
        const unsigned c = static_cast<uint16_t>(b[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            out += esc;
        }
    }
    SysFreeString(b);
    return out;
}

bool WriteFile(const std::string& path, const char* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    return static_cast<bool>(out.flush());
}

int Enrol(int argc, char** argv) {
    if (argc < 6 || (argc - 3) % 3 != 0) return 2;
    const std::string dir = argv[2];
    for (int i = 3; i < argc; i += 3) {
        const char* serial = argv[i];
        const uint32_t key = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
        const uint32_t hash = static_cast<uint32_t>(std::strtoul(argv[i + 2], nullptr, 0));
        // Room for an RSA-2048 request and an envelope with its device
        // certificate, several times over.
        std::vector<char> request(16384, '#'), envelope(16384, '#');
        uint32_t requestLength = static_cast<uint32_t>(request.size());
        uint32_t envelopeLength = static_cast<uint32_t>(envelope.size());
        const uint32_t r = TzGenP10WithDevSign(serial, key, hash, request.data(), &requestLength,
                                               envelope.data(), &envelopeLength);
        std::printf("enrol %s %u %u %s\n", serial, static_cast<unsigned>(key),
                    static_cast<unsigned>(hash), Hex(r).c_str());
        if (r != TZ_OK) continue;
        const std::string name = dir + "/" + serial + "-" + argv[i + 1] + "-" + argv[i + 2];
        // The lengths count the Base64 characters; a zero follows each text.
        if (requestLength == 0 || requestLength >= request.size() ||
            request[requestLength] != '\0' || std::strlen(request.data()) != requestLength ||
            envelopeLength == 0 || envelopeLength >= envelope.size() ||
            envelope[envelopeLength] != '\0' || std::strlen(envelope.data()) != envelopeLength) {
            Fault(std::string("the lengths TzGenP10WithDevSign gave for ") + serial +
                  " disagree with its texts");
            continue;
        }
        if (!WriteFile(name + ".req", request.data(), requestLength) ||
            !WriteFile(name + ".p7", envelope.data(), envelopeLength))
            Fault("cannot write " + name);
    }
    return 0;
}

int WriteCert(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) return 2;
    for (int i = 2; i < argc; i += 2) {
        std::ifstream in(argv[i + 1], std::ios::binary);
        const std::string der((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            Fault(std::string("cannot read ") + argv[i + 1]);
            continue;
        }
        std::string name = argv[i + 1];
        name = name.substr(name.find_last_of("/\\") + 1);
        const uint32_t r = TzWriteCert(argv[i], reinterpret_cast<const uint8_t*>(der.data()),
                                       static_cast<uint32_t>(der.size()));
        std::printf("write %s %s %s\n", argv[i], name.c_str(), Hex(r).c_str());
    }
    return 0;
}

int Answers(int argc, char** argv) {
    if (argc % 2 != 0) return 2;
    uint32_t length = 0;
    uint32_t r = TzGetSN(nullptr, &length);
    std::string serials;
    if (r == TZ_OK && length > 0) {
        std::vector<char> text(length + 8, '#');
        uint32_t given = length;
        r = TzGetSN(text.data(), &given);
        if (r == TZ_OK && std::strlen(text.data()) + 1 != length)
            Fault("TzGetSN's size disagrees with its text");
        serials = text.data();
    }
    std::printf("TzGetSN %s %s\n", Hex(r).c_str(), serials.c_str());
    // One index past the serials listed: it must have neither.
    size_t keys = serials.empty() ? 0 : 1;
    for (char c : serials) keys += c == '|';
    for (uint32_t i = 1; i <= keys + 1; ++i) {
        const std::string sn = Text(GetKeySN(i));
        std::printf("key %u GetKeySN %s GetKeyType %s\n", static_cast<unsigned>(i), sn.c_str(),
                    Text(GetKeyType(i)).c_str());
    }
    for (int i = 2; i < argc; i += 2)
        std::printf("TzCheckCert %s %s %d\n", argv[i], argv[i + 1],
                    TzCheckCert(argv[i], argv[i + 1]));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    int (*run)(int, char**) = command == "enrol"        ? Enrol
                              : command == "write-cert" ? WriteCert
                              : command == "answers"    ? Answers
                                                        : nullptr;
    if (run == nullptr) {
        std::fprintf(stderr, "usage: keyinf-client enrol|write-cert|answers ...\n");
        return 2;
    }
    if (TzInitialize() != TZ_OK) {
        std::fprintf(stderr, "keyinf-client: TzInitialize failed\n");
        return 1;
    }
    const int status = run(argc, argv);
    if (TzUninitialize() != TZ_OK) Fault("TzUninitialize failed");
    std::fflush(stdout);
    if (status == 2) std::fprintf(stderr, "keyinf-client: bad arguments to %s\n", command.c_str());
    return status != 0 ? status : failures != 0 ? 1 : 0;
}
