// libFuzzer target: the request path of the service (context, verb, query, session,
// credentials, routing, percent-decoding, JSON nesting, parameter binding, envelopes,
// reason texts).
// Input: first byte picks the verb, the credentials and the client, then the target up to the
// first newline, then the body. The database is unreachable, so operations fail fast.
#include <cstdint>
#include <filesystem>
#include <string>

#include "data/datamodule_conexao.h"
#include "service/RestProtocol.h"

using namespace tms;

namespace {
struct World {
    std::filesystem::path ini = std::filesystem::temp_directory_path() / "fuzz_request.INI";
    std::unique_ptr<TConfigFile> config;
    std::unique_ptr<TdtmConexao> dtm;
    std::unique_ptr<ServiceModules> modules;
    SessionStore sessions{64};
    NetworkGuard guard{[] { return std::string(); }, [](const std::string&) {}};
    std::unique_ptr<RestDispatcher> dispatcher;
    World() {
        FILE* f = std::fopen(ini.c_str(), "w");
        std::fputs("[CONEXAO_LOCAL]\nip=127.0.0.1\nporta=1\ncaminho=/none.fdb\n", f);
        std::fclose(f);
        config = std::make_unique<TConfigFile>(ini);
        dtm = std::make_unique<TdtmConexao>(*config,
                                            std::filesystem::temp_directory_path() / "fuzz_logs");
        modules = std::make_unique<ServiceModules>(ServiceModules{*dtm, nullptr});
        dispatcher = std::make_unique<RestDispatcher>(
            *modules, sessions,
            [] {
                return Credentials{"TovakMobile", "Rw7pLx2NcZq4VbTs9K"};
            },
            &guard);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size == 0) return 0;
    static const char* verbs[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
    HttpRequest req;
    req.method = verbs[data[0] % 6];
    if (data[0] & 0x40) req.authorization = "Basic VG92YWtNb2JpbGU6Unc3cEx4Mk5jWnE0VmJUczlL";
    // A few client addresses, so that failed logins throttle some of them.
    req.peer = "10.0.0." + std::to_string(data[0] & 0x30);
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nl = rest.find('\n');
    req.target = rest.substr(0, nl);
    if (nl != std::string::npos) req.body = rest.substr(nl + 1);
    if (data[0] & 0x80) req.pragma = "dssession=" + req.body.substr(0, 20);
    HttpResponse r = world.dispatcher->handle(req);
    if (r.status < 200 || r.status > 599) __builtin_trap();
    // The reason text goes onto the status line: no control bytes, bounded length.
    if (r.reason.size() > kMaxReasonBytes) __builtin_trap();
    for (char c : r.reason)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    return 0;
}
