// make_notes: writes a folder of Markdown notes for the folder benchmarks.
//
//   make_notes DIR DOCUMENTS FOLDERS BYTES
//
// DOCUMENTS files named fNNN/note-NNNNN.md spread over FOLDERS folders, about
// BYTES of text in all (sizes vary from a third to five thirds of the mean).
// The text is prose-like Markdown: headings, paragraphs and lists of words
// drawn with a skewed frequency from a vocabulary that holds a few accented
// words (café, Übersicht, Straße), so that case folding has work to do. Two
// marker words have a fixed frequency: "quokka" in about 1 % of the
// documents (once each), "Zephyr" in about 10 %. The output depends only on
// the arguments.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint64_t state = 0x243f6a8885a308d3ULL;

uint64_t Next() {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t Below(uint64_t n) { return Next() % n; }

const char* const kWords[] = {
    "the",       "of",       "and",      "to",       "in",        "a",
    "is",        "that",     "for",      "it",       "as",        "with",
    "was",       "on",       "be",       "by",       "this",      "are",
    "from",      "or",       "note",     "plan",     "meeting",   "project",
    "idea",      "draft",    "review",   "budget",   "design",    "server",
    "editor",    "folder",   "document", "search",   "garden",    "river",
    "mountain",  "coffee",   "kitchen",  "letter",   "Monday",    "Tuesday",
    "January",   "Berlin",   "Paris",    "café",     "naïve",     "résumé",
    "Übersicht", "Straße",   "größer",   "français", "déjà",      "señor",
    "Ægir",      "question", "answer",   "tomorrow", "yesterday", "library",
    "window",    "schedule", "deadline", "feedback", "release",   "version",
    "history",   "measure",  "running",  "careful",  "simple",    "between",
    "important", "together", "another",  "without",  "remember",  "different",
    "possible",  "probably",
};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

// A skewed pick: low indices (the short common words) come up far more often.
const char* Word() {
  uint64_t a = Below(kWordCount), b = Below(kWordCount);
  return kWords[a < b ? a : b];
}

void Sentence(std::string& out, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    std::string w = Word();
    if (i == 0 && w[0] >= 'a' && w[0] <= 'z')
      w[0] = static_cast<char>(w[0] - 32);
    if (i) out += ' ';
    out += w;
  }
  out += ". ";
}

std::string Document(size_t target, size_t index) {
  std::string out = "# Note " + std::to_string(index) + "\n\n";
  bool quokka = Below(100) == 0, zephyr = Below(10) == 0;
  while (out.size() < target) {
    switch (Below(6)) {
      case 0:
        out += "## ";
        Sentence(out, 2 + Below(4));
        out += "\n\n";
        break;
      case 1:
        for (uint64_t i = 0, n = 2 + Below(4); i < n; ++i) {
          out += "- ";
          Sentence(out, 3 + Below(8));
          out += "\n";
        }
        out += "\n";
        break;
      default:
        for (uint64_t i = 0, n = 2 + Below(5); i < n; ++i)
          Sentence(out, 6 + Below(14));
        out += "\n\n";
    }
    if (quokka && out.size() > target / 2) {
      out += "A quokka was seen near the river.\n\n";
      quokka = false;
    }
    if (zephyr && out.size() > target / 3) {
      out += "The Zephyr release is due.\n\n";
      zephyr = false;
    }
  }
  return out;
}

bool MakeDir(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: make_notes DIR DOCUMENTS FOLDERS BYTES\n");
    return 2;
  }
  const std::string dir = argv[1];
  const size_t docs = std::strtoull(argv[2], nullptr, 10);
  const size_t folders = std::strtoull(argv[3], nullptr, 10);
  const size_t bytes = std::strtoull(argv[4], nullptr, 10);
  if (docs == 0 || folders == 0 || !MakeDir(dir)) {
    std::fprintf(stderr, "make_notes: bad arguments or %s: %s\n", dir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const size_t mean = bytes / docs;
  char name[64];
  for (size_t f = 0; f < folders; ++f) {
    std::snprintf(name, sizeof name, "/f%03zu", f);
    if (!MakeDir(dir + name)) {
      std::perror("mkdir");
      return 1;
    }
  }
  for (size_t i = 0; i < docs; ++i) {
    size_t size = mean / 3 + Below(mean * 4 / 3 + 1);
    std::snprintf(name, sizeof name, "/f%03zu/note-%05zu.md", i % folders, i);
    std::string text = Document(size, i);
    FILE* f = std::fopen((dir + name).c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
        std::fclose(f) != 0) {
      std::perror(name);
      return 1;
    }
  }
  return 0;
}
