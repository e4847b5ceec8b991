// The parse engine bound to the host: its data set service, catalog and log.
#pragma once
#include <string>
#include <vector>

#include "host/services.h"
#include "runtime/parse/engine.h"

namespace vmh {

// Issues host message (210, number), its catalog text filled with the
// arguments in order (each printf conversion takes the next text).
void host_parse_message(int number, const std::vector<std::string>& args);

// Engine operations over the host's data sets, catalog and log.
const parse::EngineOps& host_engine_ops();

// Forgets the nodes of the last parse (their memory goes with the step).
void release_parse_memory();

// The parser family vector of the service table.
const vm::ParserFamily* parser_family();

}  // namespace vmh
