#pragma once
// Quoting of texts for messages (the %q of the message formats).
#include <string>
#include <string_view>
#include <vector>

namespace brenvo {

/// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
/// other control bytes and bytes of invalid UTF-8 as \xNN, other non-printable
/// code points as \uNNNN or \UNNNNNNNN. Printable characters stay as they are.
std::string Quote(std::string_view text);

/// True when `text` holds a control character a terminal would act on: C0
/// (U+0000..U+001F), DEL or C1 (U+0080..U+009F).
bool HasControlCharacters(std::string_view text);

/// The text as it is, but with every control character of HasControlCharacters
/// and every byte of invalid UTF-8 written as an escape (\x1b, \u0085), so that
/// printing it cannot move the cursor or retitle the terminal.
std::string EscapeControls(std::string_view text);

/// The list form of quoting used by help topics: "[`a` `b`]"; a word that holds
/// a back-quote or a non-printable character is written with Quote instead.
std::string QuoteWords(const std::vector<std::string>& words);

}  // namespace brenvo
