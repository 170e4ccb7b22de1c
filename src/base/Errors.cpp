/*
 * Builds the message with the rejected text unchanged between apostrophes.
 */
#include "base/Errors.h"

namespace tms {

std::string invalidIntegerMessage(const std::string& text) {
    return "'" + text + "' is not a valid integer value";
}

}  // namespace tms
