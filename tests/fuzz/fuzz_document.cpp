// libFuzzer target: the object-document reader (order and waiter documents, dates).
#include <cstdint>
#include <string>

#include "base/Errors.h"
#include "model/PedidoClass.h"

using namespace tms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Read as the service reads a client's document: nesting bounded first.
    Json j;
    try {
        j = parseClientJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ConversionError&) {
        return 0;
    } catch (const Json::exception&) {
        return 0;
    }
    TPedido p;
    try {
        p.readDocument(DocReader(j, "TPedido"));
    } catch (const ConversionError&) {
        return 0;
    }
    // What was read writes out and reads back to the same document.
    std::string once = documentText(p);
    TPedido again;
    again.readDocument(DocReader(Json::parse(once), "TPedido"));
    if (documentText(again) != once) __builtin_trap();
    return 0;
}
