// The host's output service: the root handle, output managers, data, factoid,
// output and group objects answering the numbered operations of the object
// protocol, string handles and the template store. Everything the objects
// deliver lands in the document of document.h.
#pragma once
#include <cstdint>
#include <string>

#include "host/attributes.h"
#include "runtime/ods/document.h"

namespace vm {
// A host string handle: the text it holds.
struct HostString {
  std::string text;
};
}  // namespace vm

namespace vmh::ods {

// Operation numbers of the object protocol.
enum Op : int {
  kOpCreate = 147,
  kOpAddColumn = 338,
  kOpEndColumns = 298,
  kOpAddRow = 329,
  kOpEndRows = 299,
  kOpAddFactoid = 164,
  kOpBindTemplate = 422,
  kOpPublish = 428,
  kOpOpenGroup = 300,
  kOpTitle = 439,
  kOpGraph = 2826,
  kOpStoreStatus = 2330,
  kOpStoreOpen = 164,
  kOpStoreClose = 179,
};
// Operations of the classes' generic entry.
enum GenericOp : int { kGenericQuery = 2, kGenericRelease = 4 };
// Attribute key of the graphics-enabled flag.
constexpr uint16_t kKeyGraphics = 1334;
// Status of a call the object cannot carry out (a missing object or key).
constexpr uint32_t kBadCall = 0x80008002u;

// The text a string handle holds ("" for null).
std::string string_text(const vm::HostString* s);

// Frees every object and string handle made during the step and forgets the
// open groups. The document stays.
void release_step_objects();

// Number of objects and string handles alive (tests).
size_t live_objects();

}  // namespace vmh::ods
