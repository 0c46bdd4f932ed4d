// The engine's string, zero-terminated buffer and path helpers (8-bit text).
//
// Buffer routines that write a destination take its capacity in bytes (room
// for the terminator included), never write past it, always terminate a
// destination of capacity 1 or more, and return false when they had to cut.
// Paths: "/" and "\" both count as delimiters when reading, trimming or
// testing; a delimiter this code adds is the platform's "/".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrak {

// Bit c set when the 8-bit character c belongs to the set.
using CharSet = std::array<uint8_t, 32>;

// Engine strings.
void ExtractToken(std::string& s, std::string_view delimiter, std::string& token);
void SplitToStrings(std::string_view text, std::string_view delimiter,
                    std::vector<std::string>& list);
void CharSetToStr(const CharSet& set, std::string& s);
void StrToCharSet(std::string_view s, CharSet& set);
void PadLeft(std::string_view s, int length, char ch, std::string& result);
void ReplicateStr(std::string_view s, int n, std::string& result);
// Substring copies that clip at the ends; `start` is 1-based.
void LeftStr(std::string_view s, int n, std::string& result);
void RightStr(std::string_view s, int n, std::string& result);
void MidStr(std::string_view s, int start, int count, std::string& result);
// 1-based positions, 0 when absent (also for an empty `sub`).
int SubStrPos(std::string_view sub, std::string_view s);
int LastPos(std::string_view sub, std::string_view s);
void RemoveLineBreaks(std::string_view s, std::string& result);
// Quote 34 or 39 undoubles that character; any other value undoubles both.
void UndoubleQuoteChars(char quote, std::string_view s, std::string& result);

// Zero-terminated buffers.
void StrTrimLeftChar(char* p, char ch);
void StrTrimRightChar(char* p, char ch);
void StrTrimChar(char* p, char ch);
bool StrLeft(const char* src, int n, char* dst, size_t dstCapacity);
bool StrRight(const char* src, int n, char* dst, size_t dstCapacity);
bool StrRepeat(const char* s, int n, char* dst, size_t dstCapacity);
int StrPosIndex(const char* sub, const char* s);
int StrCountOccurrences(const char* sub, const char* s);
// The length (without terminator) StrReplaceAll produces.
size_t StrReplacedLength(const char* oldText, const char* newText, const char* s);
bool StrReplaceAll(const char* oldText, const char* newText, const char* src, char* dst,
                   size_t dstCapacity);

// Paths.
void NormalizePathDelimiters(std::string_view path, std::string& result);
void IncludeTrailingPathDelimiter(std::string_view path, std::string& result);
void RemoveTrailingPathDelimiter(std::string_view path, std::string& result);
void RemoveLeadingPathDelimiter(std::string_view path, std::string& result);
void RemoveTrailingPathDelimiters(std::string_view path, std::string& result);
void RemoveLeadingPathDelimiters(std::string_view path, std::string& result);
void TrimPathDelimiters(std::string_view path, std::string& result);
void RemoveFileExt(std::string_view name, std::string_view ext, std::string& result);
void AppendFileExt(std::string_view name, std::string_view expectedExt, std::string_view newExt,
                   std::string& result);
void ExtractBaseFileName(std::string_view name, std::string_view ext, std::string& result);
bool ContainsPath(std::string_view name);
bool IsMemoryDatabaseName(std::string_view name);

}  // namespace ostrak
