#pragma once
// The reference that reads, for the benchmark: see ReadingReference.cpp.
#include <string>

// Serves ListarProdutosGrupo/<g> and GetComanda/<m> from the database at `path` on
// `port`, a thread per connection; never returns.
void readingReference(unsigned short port, const std::string& path);
