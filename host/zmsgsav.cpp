#include "host/zmsgsav.h"

#include <cstdarg>
#include <cstring>

#include "host/host.h"

namespace vm {

namespace {
char g_unknown[] = "????";
constexpr int kUnknownLength = 4;
}  // namespace

int zmsg_copy(char* out, const char* text, int length, int w) {
  if (!text) length = 0;
  if (w > 0) {
    int n = length < w ? length : w;
    if (n > 0) std::memmove(out, text, n);
    std::memset(out + n, ' ', w - n);
    return n;
  }
  // One place is kept for the NUL: w = -6 allows 5 characters, w = -1 only the NUL.
  int limit = -w - 1;
  int n = length < limit ? length : limit;
  if (n > 0) std::memmove(out, text, n);
  out[n < 0 ? 0 : n] = '\0';
  return n;
}

char* zmsgsav(int group, ...) {
  StepContext* ctx = g_services->context;
  va_list ap;
  va_start(ap, group);
  if (group == 0) {
    va_end(ap);
    if (ctx->save_buffer) msgbuf_reset(ctx->save_buffer);
    return nullptr;
  }
  if (group == -1) {
    int size = va_arg(ap, int);
    va_end(ap);
    ctx->save_buffer = msgbuf_alloc(0, size);
    return ctx->save_buffer ? ctx->save_buffer->text : nullptr;
  }
  if (group == -2) {
    va_end(ap);
    if (ctx->save_buffer) msgbuf_free(ctx->save_buffer);
    ctx->save_buffer = nullptr;
    return nullptr;
  }
  // These are read by type, so a null buffer must be passed as a char pointer, not a plain 0.
  int number = va_arg(ap, int);
  char* buffer = va_arg(ap, char*);
  int w = va_arg(ap, int);
  va_end(ap);

  const char* text = nullptr;
  int length = 0;
  if (msg_text_get(group, number, &text, &length) != 0 || !text) {
    text = g_unknown;
    length = kUnknownLength;
  }
  if (w != 0) {
    int limit = w > 0 ? w : -w - 1;
    if (length > limit) {
      log_error_line("error in message file: group=%i message=%i length=%i; %s", group, number,
                     length, "error detected by zmsgsav.");
      log_note("message length exceeds maximum allowed length of %i.", limit);
    }
  } else {
    // Encodes the whole text plus NUL: length 5 gives w = -6, hence a need of 6 bytes below.
    w = -length - 1;
  }
  if (buffer) {
    zmsg_copy(buffer, text, length, w);
    return buffer;
  }
  MsgBuffer* save = ctx->save_buffer;
  // The save buffer is made on first use, so no earlier -1 call is required.
  if (!save) save = ctx->save_buffer = msgbuf_alloc(0, -1);
  int need = w > 0 ? w : -w;
  if (!save || msgbuf_resize(save, need) != 0) {
    log_note("%1zOut of memory in zmsgsav for group=%i message=%i msglen=%i len=%i.", group, number,
             length, w);
    step_fail(error_code_get());
    return g_unknown;
  }
  zmsg_copy(save->text, text, length, w);
  return save->text;
}

}  // namespace vm
