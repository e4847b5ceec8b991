// Message text retrieval: the text of a message as plain characters, padded or
// NUL-terminated as asked, in the caller's buffer or the step's save buffer.
#pragma once

namespace vm {

// group > 0: zmsgsav(group, number, buffer or null, w) -> the buffer holding the text.
//   w > 0: exactly w characters, cut or blank-padded, no NUL;
//   w < 0: at most -w - 1 characters and a NUL; w = 0: the whole text and a NUL.
// group 0: empties the save buffer; -1: zmsgsav(-1, size) makes a new save
// buffer; -2: frees the save buffer.
char* zmsgsav(int group, ...);

// Copies `length` characters of `text` (null: none) to `out` by the width
// convention above; source and target may overlap. Returns the characters copied.
int zmsg_copy(char* out, const char* text, int length, int w);

}  // namespace vm
