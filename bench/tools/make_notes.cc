// make_notes: writes a folder of Markdown notes for the folder benchmarks.
//
//   make_notes DIR DOCUMENTS FOLDERS BYTES [links]
//
// DOCUMENTS files named fNNN/note-NNNNN.md spread over FOLDERS folders, about
// BYTES of text in all (sizes vary from a third to five thirds of the mean).
// The text is prose-like Markdown: headings, paragraphs and lists of words
// drawn with a skewed frequency from a vocabulary that holds a few accented
// words (café, Übersicht, Straße), so that case folding has work to do. Two
// marker words have a fixed frequency: "quokka" in about 1 % of the
// documents (once each), "Zephyr" in about 10 %. The output depends only on
// the arguments.
//
// With "links", the notes also link to each other and carry tags, as a
// vault of linked notes does: about six links a note, mostly wikilinks
// ("[[note-00042]]", some with a label, a heading or the folder) and some
// relative Markdown links, to notes picked at random, and one note in 50
// links to the hub note-00042; two or three #tags a note from a list of 40
// (nested ones among them), front matter with "tags:" in one note in five,
// and now and then a link or tag inside code, which counts for nothing.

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

const char* const kTags[] = {
    "project",      "idea",          "todo",        "done",        "review",
    "meeting",      "travel",        "reading",     "recipe",      "garden",
    "work/plan",    "work/report",   "work/meeting", "home/kitchen", "home/garden",
    "people/anna",  "people/bob",    "café",        "straße",      "draft",
    "archive",      "inbox",         "someday",     "waiting",     "health",
    "finance",      "books/fiction", "books/notes", "music",       "film",
    "code",         "design",        "research",    "ideas/new",   "ideas/old",
    "weekly",       "daily",         "journal",     "quote",       "reference",
};
constexpr size_t kTagCount = sizeof kTags / sizeof kTags[0];

// The name (without ".md") of note i, as fNNN/note-NNNNN.
std::string NoteName(size_t i, size_t folders) {
  char name[64];
  std::snprintf(name, sizeof name, "f%03zu/note-%05zu", i % folders, i);
  return name;
}

// One link from note from to note to, in one of the ways people write them.
std::string LinkTo(size_t from, size_t to, size_t folders) {
  const std::string full = NoteName(to, folders);
  const std::string stem = full.substr(full.find('/') + 1);
  switch (Below(8)) {
    case 0:
      return "[[" + stem + "|that note]]";
    case 1:
      return "[[" + stem + "#Details]]";
    case 2:
      return "[[" + full + "]]";
    case 3: {
      // A relative Markdown link from the linking note's folder.
      const bool same = from % folders == to % folders;
      return "[the note](" + (same ? stem : "../" + full) + ".md)";
    }
    default:
      return "[[" + stem + "]]";
  }
}

// The sentences, lists and headings of one note, with links and tags when
// docs (the number of notes) is not 0.
std::string Document(size_t target, size_t index, size_t docs = 0,
                     size_t folders = 1) {
  std::string out;
  if (docs != 0 && Below(5) == 0) {
    out += "---\ntitle: Note " + std::to_string(index) + "\ntags: [" +
           kTags[Below(kTagCount)] + ", " + kTags[Below(kTagCount)] +
           "]\n---\n";
  }
  out += "# Note " + std::to_string(index) + "\n\n";
  size_t links = docs == 0 ? 0 : 4 + Below(5);
  size_t tags = docs == 0 ? 0 : 2 + Below(2);
  if (docs != 0 && Below(50) == 0) {
    out += "See the hub, [[note-00042]].\n\n";
  }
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
        for (uint64_t i = 0, n = 2 + Below(5); i < n; ++i) {
          Sentence(out, 6 + Below(14));
          if (links != 0 && Below(3) == 0) {
            out += "More in " + LinkTo(index, Below(docs), folders) + ". ";
            --links;
          }
          if (tags != 0 && Below(4) == 0) {
            out += "#";
            out += kTags[Below(kTagCount)];
            out += " ";
            --tags;
          }
        }
        out += "\n\n";
    }
    if (docs != 0 && Below(40) == 0) {
      // Code, in which nothing is a link or a tag.
      out += "```\n[[not-a-link]] #not-a-tag\n```\n\nAnd `[[no]] #no` inline.\n\n";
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
  // What did not fit in the text comes at the end.
  for (; links > 0; --links)
    out += "- " + LinkTo(index, Below(docs), folders) + "\n";
  for (; tags > 0; --tags) {
    out += '#';
    out += kTags[Below(kTagCount)];
    out += tags == 1 ? "\n" : " ";
  }
  if (docs != 0) out += "\n## Details\n\nThe end.\n";
  return out;
}

bool MakeDir(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "links") == 0)) {
    std::fprintf(stderr, "usage: make_notes DIR DOCUMENTS FOLDERS BYTES [links]\n");
    return 2;
  }
  const bool linked = argc == 6;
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
    std::string text = linked ? Document(size, i, docs, folders) : Document(size, i);
    FILE* f = std::fopen((dir + name).c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
        std::fclose(f) != 0) {
      std::perror(name);
      return 1;
    }
  }
  return 0;
}
