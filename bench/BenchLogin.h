#pragma once
// The Firebird user of the benchmark databases, as scripts/env.sh exports it.
#include <cstdlib>

inline const char* dbUser() {
    const char* u = std::getenv("TMS_DB_USER");
    return u ? u : "TMS_LOCAL";
}
inline const char* dbPassword() {
    const char* p = std::getenv("TMS_DB_PASSWORD");
    return p ? p : "tms-local-only";
}
