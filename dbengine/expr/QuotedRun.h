// The end of a quoted run, as the expression and the import tokenizers both
// read it.
//
// Invariants:
// - The scan never passes a NUL, CR or LF: a zero-terminated text is never
//   read beyond its end, and a quoted run never spans lines.
// - With doubled quotes, two closing characters in a row stand for one and
//   do not end the run.
#pragma once

namespace ostrak {

// From `p`, just past the opening character: the closing character `close`
// that ends the run, or the NUL, CR or LF that stops an unclosed one.
inline const char* FindQuotedRunEnd(const char* p, char close, bool doubledQuotes) {
  for (;;) {
    const char c = *p;
    if (c == '\0' || c == '\r' || c == '\n') return p;
    if (c == close) {
      if (doubledQuotes && p[1] == close) {
        p += 2;
        continue;
      }
      return p;
    }
    ++p;
  }
}

}  // namespace ostrak
