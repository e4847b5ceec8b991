// The host's output service: the root handle, output managers, data, factoid,
// output and group objects answering the numbered operations of the object
// protocol (host/ods_protocol.h), string handles and the template store.
// Everything the objects deliver lands in the document of document.h.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/attributes.h"
#include "host/ods_protocol.h"
#include "host/services.h"
#include "runtime/document/document.h"

namespace vm {
// A host string handle: the text it holds, kept by the service until the
// step ends.
struct HostString {
  const char* data = nullptr;
  size_t size = 0;
  std::string_view view() const { return {data, size}; }
};
}  // namespace vm

namespace vmh::ods {

// Status of a call the object cannot carry out (a missing object or key).
constexpr uint32_t kBadCall = 0x80008002u;

// The text a string handle holds ("" for null).
std::string string_text(const vm::HostString* s);

// Frees every object and string handle made during the step and forgets the
// open groups. The document stays.
void release_step_objects();

// Number of objects and string handles alive (tests).
size_t live_objects();

// Sees every operation an object of the service carried out, after it ran,
// with the attribute list as the caller passed it (result handles filled in);
// `generic` marks the classes' generic entry (query, release). Tests record
// the module's calls with it; null removes the observer.
using CallObserver = std::function<void(const vm::Object* target, int op, bool generic, int count,
                                        const vm::Attr* attrs)>;
void set_call_observer(CallObserver observer);

}  // namespace vmh::ods

namespace vmh {

// The family vectors of the output service in the service table.
const vm::OdsStringFamily* ods_string_family();
const vm::OdsFamily* ods_family();

}  // namespace vmh
