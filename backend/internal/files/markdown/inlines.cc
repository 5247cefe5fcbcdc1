/*
 * Reads the inline Markdown of one text into its links, tags and plain text. A single forward scan
 * dispatches on the byte at pos_ and hangs flat nodes under a root, while runs of "*", "_" and "~"
 * go on a delimiter list and open brackets on a stack. Nesting comes afterwards: a closing bracket
 * or a matched pair of delimiters makes a container and moves the siblings between into it. Once
 * the scan is over, the remaining emphasis is settled, and only then is the finished tree walked
 * for link texts, tags and plain text. Nodes, delimiters and links refer to one another by index,
 * because their vectors grow during the scan.
 */
#include "backend/internal/files/markdown/inlines.h"

#include <utf8proc.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "backend/internal/files/markdown/entities.h"
#include "backend/internal/files/markdown/html.h"
#include "backend/internal/files/markdown/link_syntax.h"
#include "backend/platform/base/text/utf8.h"

namespace scribbet::markdown {

namespace {

constexpr size_t npos = std::string_view::npos;
// The index that points nowhere, for a missing parent, child, sibling, delimiter or link.
constexpr int32_t kNone = -1;
// Code spans open with at most this many backticks; a longer run is text.
constexpr size_t kMaxBackticks = 80;
// Nodes one plain text may visit, however deep its subtree.
constexpr size_t kMaxPlainNodes = 4096;

// A kWiki node is a leaf whose parts live in its InlineLink. A kStrike node begins as the kText
// node of its opening tildes and changes type when the pair matches.
enum class Type : uint8_t {
  kRoot,
  kText,
  kSoftBreak,
  kLineBreak,
  kCode,
  kHtml,
  kEmph,
  kStrong,
  kStrike,
  kLink,
  kImage,
  kWiki,
};

// A node keeps two ranges: where it was written and which bytes it reads as. They part ways for
// escapes, references and code, and for delimiter runs whose characters emphasis has used up.
struct Node {
  Type type = Type::kText;
  // The literal is the subject's bytes from start (else the arena's).
  bool verbatim = true;
  // A "#" of the literal (written as an escape or a reference) opens no tag.
  bool noTag = false;
  // This range stays as written when emphasis takes characters from a run; only lit and litLen
  // change.
  uint32_t start = 0, end = 0;  // where it lies in the subject
  // An offset and length, into the subject when verbatim and into the arena otherwise. An offset
  // survives the arena's growth where a view would not.
  uint32_t lit = 0, litLen = 0;
  int32_t parent = kNone, first = kNone, last = kNone, prev = kNone,
          next = kNone;
  int32_t data = kNone;  // of a link, image or wikilink: its InlineLink
};

// The delimiters form a doubly linked list inside a vector. Removing one only relinks its
// neighbours, so the indices of the others stay good for the whole text.
struct Delimiter {
  int32_t node;
  char c;
  bool canOpen, canClose;
  // Matching by threes needs the length as written, so this does not shrink as characters are
  // used; what is left of the run is its node's litLen.
  uint32_t length;    // of the run as written
  // Positions grow along the list, so comparing one with a bottom tells whether the delimiter lies
  // inside the stretch being processed.
  uint32_t position;  // just past the run
  int32_t prev, next;
};

struct Bracket {
  int32_t node;
  uint32_t position;  // just past "[" or "!["
  bool image;
  // Cleared once a link has formed after this bracket, since a link may not hold another link. The
  // "]" that meets an inactive bracket drops it and is text.
  bool active = true;
  // Set when another bracket opens after this one. The text between can then not serve as a
  // reference label, because labels hold no unescaped brackets.
  bool bracketAfter = false;
};

// The bytes that may begin something other than text.
constexpr std::string_view kSpecials = "\n\\`&*_[]<!~";

bool IsSpecial(unsigned char c) {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race to it.
  static const struct Table {
    bool t[256] = {};
    Table() {
      for (unsigned char c : kSpecials) t[c] = true;
    }
  } table;
  return table.t[c];
}

#if defined(__x86_64__)
// The first special byte of [p, end), 32 at a time: each byte's two halves
// look up masks whose meeting says whether it is one.
__attribute__((target("avx2"))) const char* NextSpecialAVX2(const char* p,
                                                            const char* end) {
  // A byte is special when the mask of its low half and the mask of its high half share a bit. "*"
  // is 0x2A: lo[0xA] holds the bits of high halves 0 (from the line end, 0x0A) and 2, and hi[2]
  // holds the bit of 2, so they meet. "Z" is 0x5A: hi[5] holds the bit of 5, which lo[0xA] lacks,
  // so they do not.
  static const struct Tables {
    alignas(32) uint8_t lo[32] = {};
    alignas(32) uint8_t hi[32] = {};
    Tables() {
      // Each high half that a special byte has gets a bit of its own.
      int bits = 0;
      uint8_t bitOf[16] = {};
      for (unsigned char c : kSpecials) {
        // The special bytes have six different high halves (0, 2, 3, 5, 6 and 7), so the bits fit
        // in one byte. A ninth would not, which limits what can be added to kSpecials.
        if (bitOf[c >> 4] == 0) bitOf[c >> 4] = static_cast<uint8_t>(1 << bits++);
      }
      for (unsigned char c : kSpecials) {
        // The 256-bit shuffle looks up each 16-byte lane in its own half of the table, so both
        // halves hold the same masks.
        for (int half = 0; half < 2; ++half) {
          lo[half * 16 + (c & 15)] |= bitOf[c >> 4];
          hi[half * 16 + (c >> 4)] = bitOf[c >> 4];
        }
      }
    }
  } t;
  const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.lo));
  const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.hi));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  // Whole blocks only, so that no load reads past end; the plain loop below takes the last bytes,
  // fewer than 32.
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(v, nibble));
    // Bytes of 0x80 and above take no mask: the shuffle gives 0 for them.
    const __m256i h = _mm256_shuffle_epi8(
        hi, _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 4), nibble),
                            _mm256_and_si256(v, _mm256_set1_epi8(
                                                    static_cast<char>(0x80)))));
    const __m256i hit = _mm256_and_si256(l, h);
    const unsigned none = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
    // A set bit in none marks a byte that is not special. Inverted, the lowest set bit is the
    // first special byte; the test beforehand keeps the count of trailing zeros from being asked
    // about 0, where it is undefined.
    if (none != 0xffffffffu) return p + __builtin_ctz(~none);
    p += 32;
  }
  while (p < end && !IsSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}
#endif

// The first special byte of [p, end), or end.
const char* NextSpecial(const char* p, const char* end) {
#if defined(__x86_64__)
  // The processor is asked once, and later calls read the stored answer.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return NextSpecialAVX2(p, end);
#endif
  while (p < end && !IsSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}

bool IsUnicodeSpace(char32_t c) {
  return c == 9 || c == 10 || c == 12 || c == 13 || c == 32 || c == 160 ||
         c == 5760 || (c >= 8192 && c <= 8202) || c == 8239 || c == 8287 ||
         c == 12288;
}

bool IsUnicodePunctuation(char32_t c) {
  // Beyond ASCII only the punctuation categories count, not the symbols: "€" (category Sc) is no
  // punctuation to the flanking rules.
  if (c < 128) return IsAsciiPunctuation(static_cast<char>(c));
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Letters, marks, numbers, "_", "-" and "/": what a tag is made of.
bool IsTagRune(char32_t c, bool* letter) {
  if (c < 128) {
    // Setting bit 0x20 folds upper case onto lower: "A" (0x41) becomes 0x61. The neighbours of the
    // upper-case letters, "@" and "[", become 0x60 and 0x7B, just outside the range.
    const bool alpha = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    *letter = alpha;
    return alpha || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '/';
  }
  // Marks count as letters, so a letter written with a combining accent stays whole. Numbers may
  // stand in a tag but do not make one by themselves, which is what *letter tells the caller.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      *letter = true;
      return true;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      *letter = false;
      return true;
    default:
      return false;
  }
}

// What may stand just before a tag's "#": white space, "(", "[", "{", ","
// or ";" (or nothing: the start of a text).
bool OpensTag(char32_t c) {
  return IsUnicodeSpace(c) || c == 0x0b || c == '(' || c == '[' || c == '{' ||
         c == ',' || c == ';' || (c >= 0x2028 && c <= 0x2029) || c == 0xfeff;
}

// The code point that ends just before at (s[at - 1] is its last byte).
char32_t RuneBefore(std::string_view s, size_t at) {
  // Requires at > 0. Steps back over continuation bytes (10xxxxxx) to the lead byte, four bytes at
  // most, the longest a UTF-8 character can be.
  size_t from = at - 1;
  while (from > 0 && at - from < 4 &&
         (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80)
    --from;
  base::text::Rune r = base::text::DecodeRune(s.substr(from, at - from));
  // A decoded size that does not reach at means the bytes are malformed, as with a stray
  // continuation byte, and the replacement character stands for them.
  if (r.size != at - from) return base::text::kReplacement;
  return r.value;
}

// Cuts s to at most chars characters, on a character's boundary.
void CutChars(std::string& s, size_t chars) {
  // Counts lead bytes and cuts at the one that begins character number chars + 1. For "aéb" and
  // chars 2 the lead bytes lie at 0, 1 and 3, so the string is cut to 3 bytes and "é" stays whole.
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count++ == chars) {
      s.resize(i);
      return;
    }
  }
}

// Appends text with each run of white space as one space.
void AppendSpaced(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && !IsAsciiSpace(text[j])) ++j;
    out.append(text.data() + i, j - i);
    if (j == text.size()) break;
    // Looking at the end of out, not at text alone, joins white space across calls: "a " followed
    // by " b" gives "a b". White space at the very start of out is dropped, while a trailing run
    // leaves one space for the caller to trim.
    if (!out.empty() && out.back() != ' ') out += ' ';
    while (j < text.size() && IsAsciiSpace(text[j])) ++j;
    i = j;
  }
}

// One Parser reads one text, and Run may be called once: it leaves pos_ at the end and moves
// links_ out.
class Parser {
 public:
  // Buffers a thread reuses from one text to the next: they never leave
  // the one synchronous call of ReadInlines that uses them.
  struct Buffers {
    std::vector<Node> nodes;
    std::vector<Delimiter> delimiters;
    std::vector<Bracket> brackets;
    std::string arena;
    std::vector<int32_t> stack;
    std::string joined;
    std::vector<int32_t> run;
    std::vector<std::pair<int32_t, bool>> containers, nested;
  };

  Parser(std::string_view s, Definitions& defs, size_t textChars, Buffers& b)
      : s_(s),
        defs_(defs),
        textChars_(textChars),
        nodes_(b.nodes),
        delimiters_(b.delimiters),
        brackets_(b.brackets),
        arena_(b.arena),
        plainStack_(b.stack),
        joined_(b.joined),
        run_(b.run),
        containers_(b.containers),
        nested_(b.nested) {
    // Clearing keeps the capacity, which is the point of sharing the buffers. The buffers not
    // cleared here are cleared by the methods that fill them.
    nodes_.clear();
    delimiters_.clear();
    brackets_.clear();
    arena_.clear();
    // The root must be node 0: add() and collect() name it by that index.
    nodes_.push_back(Node{Type::kRoot});
  }

  void Run(bool wantText, Inlines* out) {
    while (pos_ < s_.size()) step();
    // Delimiters inside links were settled when each link closed; this pairs the rest. It has to
    // come before collect(), which reads the tree as final.
    processEmphasis(0);
    collect(wantText, out);
  }

 private:
  // Tree operations, on indices into nodes_.
  int32_t make(Type t, size_t start, size_t end) {
    // Adding a node may move the whole vector, so a Node reference taken before a call to make()
    // must not be used after it. Offsets are held in 32 bits, which bounds the length of a text.
    Node n;
    n.type = t;
    n.start = static_cast<uint32_t>(start);
    n.end = static_cast<uint32_t>(end);
    nodes_.push_back(n);
    return static_cast<int32_t>(nodes_.size() - 1);
  }
  int32_t text(size_t start, size_t end) {
    int32_t n = make(Type::kText, start, end);
    nodes_[n].lit = static_cast<uint32_t>(start);
    nodes_[n].litLen = static_cast<uint32_t>(end - start);
    return n;
  }
  // A text whose literal is not the subject's bytes.
  int32_t textOf(std::string_view literal, size_t start, size_t end,
                 bool noTag) {
    int32_t n = make(Type::kText, start, end);
    Node& node = nodes_[n];
    node.verbatim = false;
    node.noTag = noTag;
    // The offset is taken before the literal is appended, so it marks where the literal will
    // begin.
    node.lit = static_cast<uint32_t>(arena_.size());
    node.litLen = static_cast<uint32_t>(literal.size());
    arena_.append(literal);
    return n;
  }
  std::string_view literal(const Node& n) const {
    // The view into the arena holds only until the next textOf(), whose append may move the bytes.
    return n.verbatim ? s_.substr(n.lit, n.litLen)
                      : std::string_view(arena_).substr(n.lit, n.litLen);
  }
  void append(int32_t parent, int32_t child) {
    // The child must be unlinked already: its former neighbours and parent are not told.
    Node& c = nodes_[child];
    Node& p = nodes_[parent];
    c.parent = parent;
    c.prev = p.last;
    c.next = kNone;
    if (p.last != kNone) {
      nodes_[p.last].next = child;
    } else {
      p.first = child;
    }
    p.last = child;
  }
  void unlink(int32_t n) {
    // Takes n out together with its subtree. The node itself stays in nodes_, so other indices do
    // not shift, and its parent of kNone marks it as out of the tree.
    Node& node = nodes_[n];
    if (node.prev != kNone) nodes_[node.prev].next = node.next;
    if (node.next != kNone) nodes_[node.next].prev = node.prev;
    if (node.parent != kNone) {
      Node& p = nodes_[node.parent];
      if (p.first == n) p.first = node.next;
      if (p.last == n) p.last = node.prev;
    }
    node.parent = node.prev = node.next = kNone;
  }
  void insertBefore(int32_t ref, int32_t n) {
    Node& r = nodes_[ref];
    Node& node = nodes_[n];
    node.parent = r.parent;
    node.prev = r.prev;
    node.next = ref;
    if (r.prev != kNone) {
      nodes_[r.prev].next = n;
    } else if (r.parent != kNone) {
      nodes_[r.parent].first = n;
    }
    r.prev = n;
  }
  void insertAfter(int32_t ref, int32_t n) {
    Node& r = nodes_[ref];
    Node& node = nodes_[n];
    node.parent = r.parent;
    node.next = r.next;
    node.prev = ref;
    if (r.next != kNone) {
      nodes_[r.next].prev = n;
    } else if (r.parent != kNone) {
      nodes_[r.parent].last = n;
    }
    r.next = n;
  }
  // Moves the siblings after from, up to (not with) until, into parent.
  void adopt(int32_t parent, int32_t from, int32_t until) {
    // With kNone for until, every later sibling moves. The next sibling is read before unlink(),
    // which clears it.
    int32_t n = nodes_[from].next;
    while (n != kNone && n != until) {
      const int32_t next = nodes_[n].next;
      unlink(n);
      append(parent, n);
      n = next;
    }
  }

  // Everything scanned starts as a child of the root; deeper levels arise only through adopt().
  void add(int32_t n) { append(0, n); }

  void step() {
    const char c = s_[pos_];
    switch (c) {
      case '\n':
        newline();
        return;
      case '`':
        backticks();
        return;
      case '\\':
        backslash();
        return;
      case '&':
        entity();
        return;
      case '<':
        pointyBrace();
        return;
      case '*':
      case '_':
        delimiterRun(c);
        return;
      case '~':
        tildes();
        return;
      case '[':
        // Tried before the ordinary bracket, so "[[a]]" leaves nothing on the bracket stack. When
        // it fails it has changed nothing, and the "[" is read as usual.
        if (wikilink(pos_, false)) return;
        // The step past the bracket comes first because pushBracket() records pos_ as the start of
        // the bracket's inside.
        ++pos_;
        pushBracket(false, text(pos_ - 1, pos_));
        return;
      case ']':
        closeBracket();
        return;
      case '!':
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '[' && wikilink(pos_ + 1, true))
          return;
        // "![^" opens no image: the "!" becomes text and the next step reads the "[" as a plain
        // bracket. The same happens when "![" ends the text.
        if (pos_ + 2 < s_.size() && s_[pos_ + 1] == '[' && s_[pos_ + 2] != '^') {
          pos_ += 2;
          pushBracket(true, text(pos_ - 2, pos_));
          return;
        }
        ++pos_;
        add(text(pos_ - 1, pos_));
        return;
      default: {
        // The search starts one byte on, since the byte at pos_ is known not to be special; each
        // turn therefore moves forward by at least one byte.
        const size_t end = static_cast<size_t>(
            NextSpecial(s_.data() + pos_ + 1, s_.data() + s_.size()) - s_.data());
        size_t textEnd = end;
        // Spaces before a line end are left out of the text node. newline() looks at the subject
        // itself, so it still sees them when it decides between a soft and a hard break.
        if (end < s_.size() && s_[end] == '\n') {
          while (textEnd > pos_ && IsAsciiSpace(s_[textEnd - 1])) --textEnd;
        }
        if (textEnd > pos_) add(text(pos_, textEnd));
        pos_ = end;
      }
    }
  }

  void newline() {
    const size_t at = pos_++;
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    // Two spaces before the line end make a hard break; tabs do not. Requiring at > 1 keeps both
    // look-backs inside the text.
    const bool hard = at > 1 && s_[at - 1] == ' ' && s_[at - 2] == ' ';
    add(make(hard ? Type::kLineBreak : Type::kSoftBreak, at, pos_));
  }

  void backticks() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] == '`') ++pos_;
    const size_t run = pos_ - start;
    const size_t close = closingBackticks(run);
    // The whole run becomes text and pos_ stays past it, so no shorter part of it is tried as an
    // opener.
    if (close == npos) {
      add(text(start, pos_));
      return;
    }
    // The code's text: line ends as spaces, and one space off each end
    // when both have one and it is not all spaces.
    std::string code(s_.substr(pos_, close - pos_));
    // For "`` `a` ``" the inside is " `a` ", and one space comes off each end to leave "`a`". An
    // inside of spaces alone keeps them all.
    bool nonSpace = false;
    for (char& ch : code) {
      if (ch == '\n') ch = ' ';
      nonSpace = nonSpace || ch != ' ';
    }
    if (nonSpace && code.size() >= 2 && code.front() == ' ' && code.back() == ' ')
      code = code.substr(1, code.size() - 2);
    // The range covers the backticks on both sides, while the literal, changed as above, goes to
    // the arena.
    const int32_t n = textOf(code, start, close + run, true);
    nodes_[n].type = Type::kCode;
    add(n);
    pos_ = close + run;
  }

  // Where the run of exactly n backticks that closes a code span begins, at
  // or after pos_, or npos. Runs seen are remembered by their lengths, and
  // once a search has run to the end, a length whose last run lies before
  // pos_ is known to close nothing.
  size_t closingBackticks(size_t n) {
    if (n > kMaxBackticks) return npos;
    // In "`a ``b" the first run searches to the end in vain but records that the run of two begins
    // at 3. When that run is read, pos_ is 5, and 3 < 5 answers without another search, so failed
    // openers do not each cost a full scan.
    if (scannedBackticks_ && lastRun_[n] < pos_) return npos;
    if (!sawBackticks_) {
      // Zero can stand for a length not seen: pos_ is past at least one backtick here, so 0 always
      // compares as lying before it.
      std::fill(std::begin(lastRun_), std::end(lastRun_), 0);
      sawBackticks_ = true;
    }
    size_t i = pos_;
    while (i < s_.size()) {
      const void* p = std::memchr(s_.data() + i, '`', s_.size() - i);
      if (!p) break;
      const size_t start = static_cast<const char*>(p) - s_.data();
      i = start;
      while (i < s_.size() && s_[i] == '`') ++i;
      const size_t len = i - start;
      if (len <= kMaxBackticks) lastRun_[len] = start;
      if (len == n) return start;
    }
    scannedBackticks_ = true;
    return npos;
  }

  void backslash() {
    const size_t start = pos_++;
    // The escaped character becomes a text of its own whose range includes the backslash. It is
    // marked noTag, so "\#word" shows "#word" and makes no tag.
    if (pos_ < s_.size() && IsAsciiPunctuation(s_[pos_])) {
      const char ch = s_[pos_++];
      add(textOf(std::string_view(&ch, 1), start, pos_, true));
      return;
    }
    if (pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
      add(make(Type::kLineBreak, start, pos_));
      return;
    }
    // Before any other byte, or at the end of the text, the backslash is plain text, and what
    // follows is read on its own.
    add(text(start, start + 1));
  }

  void entity() {
    std::string decoded;
    const size_t n = ReadEntity(s_.substr(pos_), decoded);
    if (n == 0) {
      add(text(pos_, pos_ + 1));
      ++pos_;
      return;
    }
    // One node covers the whole reference. Its decoded bytes are literal text that the scan does
    // not look at again, so a decoded "*" begins no emphasis.
    add(textOf(decoded, pos_, pos_ + n, true));
    pos_ += n;
  }

  void pointyBrace() {
    const size_t start = pos_;
    std::string destination;
    // Autolinks come first and build the finished link at once, with the text between the angle
    // brackets as its only child. They use no bracket, so the bracket stack is untouched.
    if (size_t n = ScanAutolink(s_, pos_, &destination); n > 0) {
      const int32_t link = make(Type::kLink, start, start + n);
      std::string shown;
      AppendDecoded(shown, s_.substr(start + 1, n - 2));
      append(link, textOf(shown, start + 1, start + n - 1, true));
      nodes_[link].data = newLink(false, start, start + n, std::move(destination));
      add(link);
      pos_ += n;
      return;
    }
    if (size_t n = ScanInlineHtml(finder(), pos_); n > 0) {
      // The node carries only its range; plain() shows nothing for it.
      add(make(Type::kHtml, start, start + n));
      pos_ += n;
      return;
    }
    add(text(start, start + 1));
    ++pos_;
  }

  // Flanking, as CommonMark decides whether a run of c opens or closes.
  void flanking(size_t start, size_t end, bool* left, bool* right) const {
    // The start and the end of the text count as line ends, that is, as white space. In "a *b" the
    // run is left-flanking only and may open; in "a*b" it is both.
    const char32_t before = start == 0 ? U'\n' : RuneBefore(s_, start);
    const char32_t after =
        end >= s_.size() ? U'\n' : base::text::DecodeRune(s_.substr(end)).value;
    const bool spaceBefore = IsUnicodeSpace(before);
    const bool spaceAfter = IsUnicodeSpace(after);
    const bool punctBefore = IsUnicodePunctuation(before);
    const bool punctAfter = IsUnicodePunctuation(after);
    *left = !spaceAfter && (!punctAfter || spaceBefore || punctBefore);
    *right = !spaceBefore && (!punctBefore || spaceAfter || punctAfter);
  }

  void delimiterRun(char c) {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] == c) ++pos_;
    bool left, right;
    flanking(start, pos_, &left, &right);
    bool canOpen = left, canClose = right;
    if (c == '_') {
      const char32_t before = start == 0 ? U'\n' : RuneBefore(s_, start);
      const char32_t after = pos_ >= s_.size()
                                 ? U'\n'
                                 : base::text::DecodeRune(s_.substr(pos_)).value;
      // The "_" rule is stricter, so that words keep their underscores: in "snake_case" the run is
      // both left- and right-flanking with letters on either side, so it neither opens nor closes.
      // With "*" the same place could do both.
      canOpen = left && (!right || IsUnicodePunctuation(before));
      canClose = right && (!left || IsUnicodePunctuation(after));
    }
    const int32_t n = text(start, pos_);
    add(n);
    if (canOpen || canClose) pushDelimiter(n, c, canOpen, canClose);
  }

  void tildes() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] == '~' && pos_ - start < 100) ++pos_;
    bool left, right;
    flanking(start, pos_, &left, &right);
    const int32_t n = text(start, pos_);
    add(n);
    const size_t run = pos_ - start;
    // Runs of three or more tildes stay text. Unlike "_", a tilde works inside a word, so "a~b~c"
    // strikes the b.
    if ((left || right) && (run == 1 || run == 2))
      pushDelimiter(n, '~', left, right);
  }

  void pushDelimiter(int32_t node, char c, bool canOpen, bool canClose) {
    // Must be called right after the run is read: pos_ gives the position, and the node's litLen
    // is still the full length as written.
    Delimiter d{node,
                c,
                canOpen,
                canClose,
                nodes_[node].litLen,
                static_cast<uint32_t>(pos_),
                lastDelimiter_,
                kNone};
    delimiters_.push_back(d);
    const int32_t index = static_cast<int32_t>(delimiters_.size() - 1);
    if (lastDelimiter_ != kNone) delimiters_[lastDelimiter_].next = index;
    lastDelimiter_ = index;
  }

  void removeDelimiter(int32_t d) {
    // The entry keeps its own prev and next and its place in the vector; only the neighbours and
    // lastDelimiter_ change.
    Delimiter& x = delimiters_[d];
    if (x.next == kNone) {
      lastDelimiter_ = x.prev;
    } else {
      delimiters_[x.next].prev = x.prev;
    }
    if (x.prev != kNone) delimiters_[x.prev].next = x.next;
  }

  void pushBracket(bool image, int32_t node) {
    add(node);
    // Marking the top is enough, as those below it were marked when the bracket above them was
    // pushed. The mark outlives that inner bracket: in "[a [b] c]" the outer text is no label even
    // after "[b]" has proved to be text.
    if (!brackets_.empty()) brackets_.back().bracketAfter = true;
    brackets_.push_back(Bracket{node, static_cast<uint32_t>(pos_), image});
  }

  // "[[inside]]" at at (with "!" before it when embed): a wikilink, whose
  // inside holds no bracket and no line end.
  bool wikilink(size_t at, bool embed) {
    if (at + 1 >= s_.size() || s_[at + 1] != '[') return false;
    size_t j = at + 2;
    while (j < s_.size() && s_[j] != '[' && s_[j] != ']' && s_[j] != '\n') ++j;
    // The inside must not be empty and must end in "]]" at once, so "[[]]" and "[[a]b]]" are no
    // wikilinks.
    if (j == at + 2 || j + 1 >= s_.size() || s_[j] != ']' || s_[j + 1] != ']')
      return false;
    const size_t start = embed ? at - 1 : at;
    const size_t end = j + 2;
    const int32_t n = make(Type::kWiki, start, end);
    nodes_[n].data = newWiki(embed, start, end, s_.substr(at + 2, j - at - 2));
    add(n);
    pos_ = end;
    return true;
  }

  int32_t newLink(bool image, size_t start, size_t end, std::string target) {
    // The text stays empty here; collect() fills it in when the tree below the link is final.
    InlineLink l;
    l.image = image;
    l.start = static_cast<uint32_t>(start);
    l.end = static_cast<uint32_t>(end);
    l.target = std::move(target);
    links_.push_back(std::move(l));
    return static_cast<int32_t>(links_.size() - 1);
  }

  int32_t newWiki(bool embed, size_t start, size_t end, std::string_view inside) {
    InlineLink l;
    l.wiki = true;
    l.image = embed;
    l.start = static_cast<uint32_t>(start);
    l.end = static_cast<uint32_t>(end);
    // target#heading|label; "\|" stands for the "|" (as a table needs it).
    size_t bar = inside.find('|');
    std::string_view link = inside.substr(0, bar);
    std::string_view label = bar == npos ? std::string_view() : inside.substr(bar + 1);
    // "[[Page#Top\|see]]" has the bar after the backslash, so the link part "Page#Top\" loses its
    // last byte and gives target "Page", heading "Top" and label "see".
    if (bar != npos && bar > 0 && inside[bar - 1] == '\\') link.remove_suffix(1);
    const size_t hash = link.find('#');
    std::string_view target = link.substr(0, hash);
    std::string_view heading = hash == npos ? std::string_view() : link.substr(hash + 1);
    const auto trim = [](std::string_view v) {
      while (!v.empty() && IsAsciiSpace(v.front())) v.remove_prefix(1);
      while (!v.empty() && IsAsciiSpace(v.back())) v.remove_suffix(1);
      return v;
    };
    target = trim(target);
    heading = trim(heading);
    l.target = std::string(target);
    l.fragment = std::string(heading);
    // An empty label, as in "[[Page|]]", counts as none, and the text is then the target, with "#"
    // and the heading if there is one.
    if (!label.empty()) {
      l.text = std::string(label);
    } else {
      l.text = l.target;
      if (!heading.empty()) {
        l.text += '#';
        l.text += heading;
      }
    }
    CutChars(l.text, textChars_);
    links_.push_back(std::move(l));
    return static_cast<int32_t>(links_.size() - 1);
  }

  // The finder of the subject, made when first needed (most texts hold no
  // HTML and no title).
  Finder& finder() {
    // One finder serves the whole text, because what it remembers from earlier searches is what
    // keeps repeated failing scans cheap. It is built in place, as it cannot be copied.
    if (!finder_) finder_.emplace(s_);
    return *finder_;
  }

  size_t skipSpaceChars(size_t i) const {
    while (i < s_.size() && IsAsciiSpace(s_[i])) ++i;
    return i;
  }

  void closeBracket() {
    const size_t start = pos_++;
    const size_t initial = pos_;
    if (brackets_.empty()) {
      add(text(start, initial));
      return;
    }
    Bracket opener = brackets_.back();
    // A link has already formed inside this bracket, so the pair stays text: the opener's node is
    // in the tree as such and only the "]" is added.
    if (!opener.active) {
      brackets_.pop_back();
      add(text(start, initial));
      return;
    }
    std::string destination;
    bool matched = false;
    // An inline link: "(", destination, title, ")".
    if (pos_ < s_.size() && s_[pos_] == '(') {
      const size_t urlStart = skipSpaceChars(pos_ + 1);
      std::string_view raw;
      const size_t n = ScanDestination(s_, urlStart, &raw);
      if (n != npos) {
        const size_t endUrl = urlStart + n;
        const size_t startTitle = skipSpaceChars(endUrl);
        // A title must be parted from the destination by white space; without any, no title is
        // looked for and the ")" has to follow.
        const size_t endTitle =
            startTitle == endUrl ? startTitle
                                 : startTitle + ScanTitle(finder(), startTitle);
        const size_t endAll = skipSpaceChars(endTitle);
        // pos_ moves only once the ")" is found. A failed attempt falls through to the reference
        // forms with pos_ still just past the "]".
        if (endAll < s_.size() && s_[endAll] == ')') {
          pos_ = endAll + 1;
          destination = CleanDestination(raw);
          matched = true;
        }
      }
    }
    if (!matched) {
      // A reference: "[label]" after it, or the text itself as the label.
      std::string_view label;
      std::string_view inner;
      const size_t n = ScanLabel(s_, pos_, &inner);
      bool found = n > 0;
      if (found) {
        label = inner;
        pos_ += n;
      }
      bool blank = true;
      for (char ch : label) blank = blank && IsAsciiSpace(ch);
      // "[text]" without a label, or with a blank one, looks itself up, provided no other bracket
      // opened within it.
      if ((!found || blank) && !opener.bracketAfter) {
        label = s_.substr(opener.position, start - opener.position);
        found = true;
      }
      Definition* d = found ? defs_.Find(label) : nullptr;
      // No definition: both brackets become text, and pos_ goes back to just past the "]", so that
      // a "[label]" already passed over is read afresh.
      if (d == nullptr) {
        brackets_.pop_back();
        pos_ = initial;
        add(text(start, initial));
        return;
      }
      d->used = true;
      destination = d->destination;
    }
    // The opener's node starts at the "!" for an image, so the range covers the whole construct.
    const size_t linkStart = nodes_[opener.node].start;
    const int32_t link = make(opener.image ? Type::kImage : Type::kLink,
                              linkStart, pos_);
    nodes_[link].data = newLink(opener.image, linkStart, pos_, std::move(destination));
    // The link takes the opener's place, then all that follows the opener moves inside, and last
    // the spent "[" node is dropped. The order matters, since the opener's node marks the spot for
    // the first two steps.
    insertBefore(opener.node, link);
    adopt(link, opener.node, kNone);
    unlink(opener.node);
    // Emphasis inside the link is settled now and its leftover delimiters are dropped, so none can
    // pair across the link's edge. In "*[a*](u)" the inner "*" finds no opener at or after the
    // bracket and stays text.
    processEmphasis(opener.position);
    brackets_.pop_back();
    if (!opener.image) {
      // Links hold no links: the openers before this one are no more.
      for (size_t i = brackets_.size(); i-- > 0;) {
        // Image openers are passed over, as an image's description may hold links.
        if (brackets_[i].image) continue;
        // An inactive "[" means an earlier link has already disabled the ones below, so the walk
        // can stop.
        if (!brackets_[i].active) break;
        brackets_[i].active = false;
      }
    }
  }

  // Emphasis and strikethrough among the delimiters from bottom (a
  // position) on, CommonMark's "process emphasis".
  void processEmphasis(uint32_t bottom) {
    // For each kind of closer, by length modulo 3 and character, the position before which no
    // opener is left to find. It keeps many unmatched closers from each walking the whole list.
    uint32_t openersBottom[3][3];
    for (auto& row : openersBottom) row[0] = row[1] = row[2] = bottom;
    const auto slot = [](char c) { return c == '*' ? 0 : c == '_' ? 1 : 2; };
    int32_t closer = kNone;
    // Walks back to the earliest delimiter of the stretch; the main loop then goes forward, so
    // inner pairs match before outer ones.
    for (int32_t d = lastDelimiter_; d != kNone && delimiters_[d].position >= bottom;
         d = delimiters_[d].prev)
      closer = d;
    while (closer != kNone) {
      Delimiter& cl = delimiters_[closer];
      if (!cl.canClose) {
        closer = cl.next;
        continue;
      }
      int32_t opener = cl.prev;
      bool found = false;
      uint32_t& floor = openersBottom[cl.length % 3][slot(cl.c)];
      while (opener != kNone && delimiters_[opener].position >= bottom &&
             delimiters_[opener].position >= floor) {
        const Delimiter& op = delimiters_[opener];
        // In "*foo**bar*" the middle run can open and close. As a closer it meets the first "*": 2
        // + 1 = 3, so no match. The last "*" skips it for the same sum and pairs with the first,
        // which gives one emphasis around "foo**bar".
        if (op.canOpen && op.c == cl.c) {
          // A run that both opens and closes matches only where the
          // lengths' sum is no multiple of 3 (or both are).
          if (!(cl.canOpen || op.canClose) || cl.length % 3 == 0 ||
              (op.length + cl.length) % 3 != 0) {
            found = true;
            break;
          }
        }
        opener = op.prev;
      }
      const int32_t oldCloser = closer;
      if (found) {
        // Both return where to go on. For emphasis that may be this same closer, when it still has
        // characters left.
        closer = cl.c == '~' ? insertStrike(opener, closer)
                             : insertEmphasis(opener, closer);
      } else {
        closer = cl.next;
        Delimiter& old = delimiters_[oldCloser];
        // floor refers into the table, so this records the failure for later closers of the same
        // kind. They still consider this delimiter itself, which stays in the list if it can open.
        floor = old.position;
        if (!old.canOpen) removeDelimiter(oldCloser);
      }
    }
    // Whatever is unmatched from bottom on is final and stays text.
    while (lastDelimiter_ != kNone && delimiters_[lastDelimiter_].position >= bottom)
      removeDelimiter(lastDelimiter_);
  }

  int32_t insertEmphasis(int32_t opener, int32_t closer) {
    const int32_t openerNode = delimiters_[opener].node;
    const int32_t closerNode = delimiters_[closer].node;
    uint32_t openerChars = nodes_[openerNode].litLen;
    uint32_t closerChars = nodes_[closerNode].litLen;
    // Two characters make strong emphasis, one makes plain. "***a***" first takes two from each
    // side, then the remaining one, so the strong node ends up inside the emphasis.
    const uint32_t use = closerChars >= 2 && openerChars >= 2 ? 2 : 1;
    openerChars -= use;
    closerChars -= use;
    nodes_[openerNode].litLen = openerChars;
    nodes_[closerNode].litLen = closerChars;
    // The closer gives up its leading characters and the opener its trailing ones, those nearest
    // the content, so what remains of each run lies outside the new node.
    nodes_[closerNode].lit += use;
    // Delimiters between the two found no partner and now lie inside the new node; left in the
    // list, they could pair with one outside it.
    for (int32_t d = delimiters_[closer].prev; d != kNone && d != opener;) {
      const int32_t prev = delimiters_[d].prev;
      removeDelimiter(d);
      d = prev;
    }
    const int32_t emph = make(use == 1 ? Type::kEmph : Type::kStrong,
                              nodes_[openerNode].end - use,
                              nodes_[closerNode].start + use);
    adopt(emph, openerNode, closerNode);
    insertAfter(openerNode, emph);
    // A run with characters left stays in the tree and in the list, to open an outer pair or to be
    // shown as text.
    if (openerChars == 0) {
      unlink(openerNode);
      removeDelimiter(opener);
    }
    if (closerChars == 0) {
      unlink(closerNode);
      const int32_t next = delimiters_[closer].next;
      removeDelimiter(closer);
      return next;
    }
    return closer;
  }

  int32_t insertStrike(int32_t opener, int32_t closer) {
    // Read first, because the closer is removed whether or not the lengths agree.
    const int32_t next = delimiters_[closer].next;
    const int32_t openerNode = delimiters_[opener].node;
    const int32_t closerNode = delimiters_[closer].node;
    // Only equal lengths strike. In "~~a~" both runs stay text, yet both leave the list and match
    // nothing later.
    if (nodes_[openerNode].litLen == nodes_[closerNode].litLen) {
      // The opener's text node itself turns into the container, and its tildes disappear because
      // plain() reads a strike's children, not its literal.
      nodes_[openerNode].type = Type::kStrike;
      adopt(openerNode, openerNode, closerNode);
      unlink(closerNode);
    }
    // Starts at the closer, so this drops it along with everything back to the opener, which goes
    // separately below.
    for (int32_t d = closer; d != kNone && d != opener;) {
      const int32_t prev = delimiters_[d].prev;
      removeDelimiter(d);
      d = prev;
    }
    removeDelimiter(opener);
    return next;
  }

  // The text of node's subtree as a reader sees it, at most textChars_
  // characters.
  std::string plain(int32_t node) {
    std::string out;
    size_t visited = 0;
    std::vector<int32_t>& stack = plainStack_;
    stack.clear();
    // Children are pushed last to first, so that they come off the stack in reading order without
    // recursion, however deep the tree.
    for (int32_t c = nodes_[node].last; c != kNone; c = nodes_[c].prev)
      stack.push_back(c);
    // A UTF-8 character takes at most four bytes, so this much output is enough for textChars_
    // characters and the walk can stop. The node limit bounds trees that yield little text.
    while (!stack.empty() && visited++ < kMaxPlainNodes &&
           out.size() < textChars_ * 4 + 4) {
      const int32_t n = stack.back();
      stack.pop_back();
      const Node& x = nodes_[n];
      switch (x.type) {
        case Type::kText:
        case Type::kCode:
          AppendSpaced(out, literal(x));
          break;
        case Type::kSoftBreak:
        case Type::kLineBreak:
          AppendSpaced(out, " ");
          break;
        case Type::kWiki:
          // A wikilink appears as written, brackets included, and not by its label.
          AppendSpaced(out, s_.substr(x.start, x.end - x.start));
          break;
        case Type::kHtml:
          break;
        case Type::kLink:
        case Type::kImage:
          // An inner link's text is read before the outer one's.
          if (done_[x.data]) {
            // Reusing the stored text spares a second walk of that subtree.
            AppendSpaced(out, links_[x.data].text);
            break;
          }
          [[fallthrough]];
        default:
          for (int32_t c = x.last; c != kNone; c = nodes_[c].prev)
            stack.push_back(c);
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    size_t lead = 0;
    while (lead < out.size() && out[lead] == ' ') ++lead;
    out.erase(0, lead);
    // The cut comes after the trimming, so leading white space does not use up characters.
    CutChars(out, textChars_);
    return out;
  }

  // The tags of a run of text nodes, read as one text.
  void tagsOf(const std::vector<int32_t>& run, Inlines* out) {
    // A look for a "#" that could open a tag comes first, so that runs without one are not copied.
    bool hash = false;
    for (int32_t n : run) {
      const Node& x = nodes_[n];
      if (x.type == Type::kText && !x.noTag &&
          std::memchr(literal(x).data(), '#', x.litLen) != nullptr) {
        hash = true;
        break;
      }
    }
    if (!hash) return;
    joined_.clear();
    pieces_.clear();
    for (int32_t n : run) {
      const Node& x = nodes_[n];
      pieces_.push_back({joined_.size(), x.verbatim ? x.lit : x.start,
                         x.verbatim, x.noTag});
      // Neighbouring texts are joined because the scan splits words: "#snake_case" arrives as
      // "#snake", "_" and "case". A break becomes one line end, which ends a tag and may stand
      // before the next.
      joined_ += x.type == Type::kText ? literal(x) : std::string_view("\n");
    }
    // Where the byte at of joined_ came from; npos for a "#" that opens no
    // tag.
    const auto source = [&](size_t at, bool opening) {
      // Finds the first piece that begins after at; the one before it holds the byte. The first
      // piece begins at 0, so there is one to step back to.
      auto it = std::upper_bound(
          pieces_.begin(), pieces_.end(), at,
          [](size_t a, const Piece& p) { return a < p.at; });
      const Piece& p = *(it - 1);
      if (opening && p.noTag) return npos;
      // The bytes of an escape or a reference have no one-to-one place in the subject, so they all
      // map to where it starts.
      return p.verbatim ? p.source + (at - p.at) : p.source;
    };
    const std::string_view j = joined_;
    for (size_t at = j.find('#'); at != npos; at = j.find('#', at + 1)) {
      // A "#" inside a word opens nothing: "a#b" has no tag, and "#a#b" has only "a".
      if (at > 0 && !OpensTag(RuneBefore(j, at))) continue;
      const size_t start = source(at, true);
      if (start == npos) continue;
      size_t end = at + 1;
      bool letter = false;
      while (end < j.size()) {
        base::text::Rune r = base::text::DecodeRune(j.substr(end));
        bool isLetter = false;
        if (!r.valid || !IsTagRune(r.value, &isLetter)) break;
        letter = letter || isLetter;
        end += r.size;
      }
      std::string_view tag = j.substr(at + 1, end - at - 1);
      while (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
      while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
      // "#2024" has no letter and "#/" is empty once its slashes are gone. The search goes on
      // after the bytes already read.
      if (tag.empty() || !letter) {
        at = end - 1;
        continue;
      }
      InlineTag t;
      t.start = static_cast<uint32_t>(start);
      // The range ends after the last byte read, before slashes were stripped: for "#a/" the tag
      // is "a" and the range covers three bytes.
      t.end = static_cast<uint32_t>(source(end - 1, false) + 1);
      size_t keep = std::min(tag.size(), kMaxTagBytes);
      // A continuation byte at keep means the cut would split a character, so it moves back to
      // that character's lead byte.
      while (keep < tag.size() && keep > 0 &&
             (static_cast<unsigned char>(tag[keep]) & 0xC0) == 0x80)
        --keep;
      t.tag = std::string(tag.substr(0, keep));
      out->tags.push_back(std::move(t));
      at = end - 1;
    }
  }

  void collect(bool wantText, Inlines* out) {
    // The texts of links, inner ones (made first) before the outer.
    done_.assign(links_.size(), false);
    // Index order works because a link's node is made when it closes, and an inner one closes
    // before the one around it. Its text is thus ready when the outer one is read.
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& x = nodes_[i];
      if ((x.type == Type::kLink || x.type == Type::kImage) && x.parent != kNone) {
        links_[x.data].text = plain(static_cast<int32_t>(i));
        done_[x.data] = true;
      }
    }
    // Depth first through containers that are no link, gathering runs of
    // text for tags.
    containers_.clear();
    containers_.push_back({0, false});
    while (!containers_.empty()) {
      const auto [node, inLink] = containers_.back();
      containers_.pop_back();
      // run_ and nested_ are reused for each container, which is why nested containers wait on
      // containers_ instead of being entered at once.
      run_.clear();
      nested_.clear();
      for (int32_t c = nodes_[node].first; c != kNone; c = nodes_[c].next) {
        const Node& x = nodes_[c];
        if (x.type == Type::kText || x.type == Type::kSoftBreak ||
            x.type == Type::kLineBreak) {
          run_.push_back(c);
          continue;
        }
        // Any node that is not text or a break ends the run, so a tag does not reach across
        // emphasis: "#a*b*" gives the tag "a". Text inside a link yields no tags.
        if (!run_.empty() && !inLink) tagsOf(run_, out);
        run_.clear();
        switch (x.type) {
          case Type::kLink:
          case Type::kImage:
            nested_.push_back({c, true});
            break;
          case Type::kEmph:
          case Type::kStrong:
          case Type::kStrike:
            nested_.push_back({c, inLink});
            break;
          default:
            break;
        }
      }
      if (!run_.empty() && !inLink) tagsOf(run_, out);
      // In reverse, so that they come out in order.
      for (size_t i = nested_.size(); i-- > 0;) containers_.push_back(nested_[i]);
    }
    // Has to come before links_ is moved away, since plain() reads the links' texts from it.
    if (wantText) out->text = plain(0);
    out->links = std::move(links_);
    // Links were stored in the order they closed, so an image holding a link comes after it;
    // sorting by start puts the outer one first.
    std::sort(out->links.begin(), out->links.end(),
              [](const InlineLink& a, const InlineLink& b) { return a.start < b.start; });
    // A container's own runs are read before its nested containers: "#a *#b* #c" yields a, c, b
    // until sorted.
    std::sort(out->tags.begin(), out->tags.end(),
              [](const InlineTag& a, const InlineTag& b) { return a.start < b.start; });
  }

  std::string_view s_;
  Definitions& defs_;
  std::optional<Finder> finder_;
  size_t textChars_;
  size_t pos_ = 0;
  std::vector<Node>& nodes_;
  std::vector<Delimiter>& delimiters_;
  int32_t lastDelimiter_ = kNone;
  std::vector<Bracket>& brackets_;
  std::string& arena_;
  // Owned by the parser and not among the reused buffers, because the result takes it over.
  std::vector<InlineLink> links_;
  // Where the last run of each length seen so far begins, indexed by length. It is left unset
  // until the first search for closing backticks fills it.
  size_t lastRun_[kMaxBackticks + 1];
  bool scannedBackticks_ = false;
  bool sawBackticks_ = false;
  std::vector<int32_t>& plainStack_;
  std::string& joined_;
  // Where the pieces of joined_ came from.
  struct Piece {
    size_t at;        // in joined_
    // For a break, or a text that is not verbatim, this is where the construct starts.
    size_t source;    // in the subject
    bool verbatim;    // byte for byte
    bool noTag;
  };
  std::vector<Piece> pieces_;
  std::vector<bool> done_;  // of links_: its text is read
  std::vector<int32_t>& run_;
  // Containers still to look into, and whether they lie in a link.
  std::vector<std::pair<int32_t, bool>>& containers_;
  std::vector<std::pair<int32_t, bool>>& nested_;
};

}  // namespace

// Only the end is trimmed before parsing, so offsets in the results still count from the start of
// the caller's text. Spaces at the very end thereby make no hard break.
void ReadInlines(std::string_view text, Definitions& definitions,
                 size_t textChars, bool wantText, Inlines* out) {
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  out->links.clear();
  out->tags.clear();
  out->text.clear();
  // A text with nothing but text in it (as many headings are) holds no
  // link and no tag.
  if (NextSpecial(text.data(), text.data() + text.size()) == text.data() + text.size() &&
      std::memchr(text.data(), '#', text.size()) == nullptr) {
    if (wantText) {
      while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
      AppendSpaced(out->text, text);
      CutChars(out->text, textChars);
    }
    return;
  }
  // One set for each thread, kept between calls for its capacity. A call made on the same thread
  // while another is still running would overwrite the outer call's nodes.
  thread_local Parser::Buffers buffers;
  Parser parser(text, definitions, textChars, buffers);
  parser.Run(wantText, out);
}

}  // namespace scribbet::markdown
