#include "connector/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/runtime.h"
#include "support/full_disk.h"
#include "support/immutable_dir.h"

namespace kelvora {
namespace fs_test {

namespace fsys = std::filesystem;

Bytes bytes_of(std::string_view s) { return Bytes::copy_from(s); }
std::string tag_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)).to_base32(); }

void write_file(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

template <class T>
std::string error_text(const Result<T, ConnectorError>& r) {
  return r.has_value() ? std::string("<success>") : r.error().display();
}

const std::string kSymlinkTail =
    " is a symlink; a symlink inside the connector root makes one object addressable by two paths, which breaks "
    "CAS exclusion";
const std::string kLowercaseTail =
    ": paths must be lowercase ASCII, because on a case-insensitive filesystem two spellings would be one file "
    "with two different CAS locks";
const std::string kEscapeTail = " escapes the connector root: only ordinary path components are allowed";

// A fresh directory holding the store root "root"; removed afterwards.
class FsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "kelvora-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    root = base + "/root";
    ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
    store = FsConnector::open_root(root).value();
  }
  void TearDown() override { fsys::remove_all(base); }

  std::string at(std::string_view relative) const { return root + "/" + std::string(relative); }
  void put_plain(std::string_view path, std::string_view content) {
    ASSERT_TRUE(store->put(path, bytes_of(content), {}).has_value()) << path;
  }

  std::string base;
  std::string root;
  std::shared_ptr<FsConnector> store;
};

using FsPaths = FsStore;
using FsReads = FsStore;
using FsPut = FsStore;
using FsList = FsStore;
using FsLocks = FsStore;
using FsMultiProcess = FsStore;

// ---- paths ----------------------------------------------------------------------

TEST(FsPathTexts, RelativePath) {
  struct Case {
    std::string path;
    std::string expected;  // the relative path, or the error display
  };
  const std::string reserved = " is inside the reserved connector directory `.kelvora-cas-locks`";
  const Case cases[] = {
      {"", "backend error: empty object path (given \"\")"},
      {"///", "backend error: empty object path (given \"///\")"},
      {"/a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"a/b", "a/b"},
      {"./a", "backend error: object path \"./a\"" + kEscapeTail},
      {"..", "backend error: object path \"..\"" + kEscapeTail},
      {"a/..", "backend error: object path \"a/..\"" + kEscapeTail},
      {"a/../b", "backend error: object path \"a/../b\"" + kEscapeTail},
      // Components are tested before characters.
      {"A/../b", "backend error: object path \"A/../b\"" + kEscapeTail},
      {"a\tb/..", "backend error: object path \"a\\tb/..\"" + kEscapeTail},
      {"Manifests/x", "backend error: object path \"Manifests/x\" contains 'M'" + kLowercaseTail},
      {"x/caf\xc3\xa9", "backend error: object path \"x/caf\xc3\xa9\" contains '\xc3\x83'" + kLowercaseTail},
      {"a\"b/Q", "backend error: object path \"a\\\"b/Q\" contains 'Q'" + kLowercaseTail},
      {"x\x85", "backend error: object path \"x\\x85\" contains '\\u{85}'" + kLowercaseTail},
      {".kelvora-cas-locks", "backend error: object path \".kelvora-cas-locks\"" + reserved},
      {"/.kelvora-cas-locks/x", "backend error: object path \"/.kelvora-cas-locks/x\"" + reserved},
      {"x/.kelvora-cas-locks/y", "x/.kelvora-cas-locks/y"},
      {".kelvora-cas-locks2/y", ".kelvora-cas-locks2/y"},
      {"a\x01/b c", "a\x01/b c"},
  };
  for (const auto& c : cases) {
    auto r = FsConnector::relative_path(c.path);
    EXPECT_EQ(r.has_value() ? *r : r.error().display(), c.expected) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Backend);
    }
  }
}

TEST(FsPathTexts, TemporaryFileNames) {
  const std::string e = tag_of("x");
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"m", "m.tmp-" + e + "-42-7"},        {"stable.old", "stable.tmp-" + e + "-42-7"},
      {"a.b.c", "a.b.tmp-" + e + "-42-7"},  {".hidden", ".hidden.tmp-" + e + "-42-7"},
      {"name.", "name.tmp-" + e + "-42-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(FsConnector::temp_file_name(c.name, e, 42, 7), c.expected) << c.name;
}

// The etag read back from a temporary name, and the look-alikes that are
// no temporary names.
TEST(FsPathTexts, TemporaryFileEtags) {
  const std::string e = tag_of("x");
  const Multihash etag = Multihash::parse_base32(e).value();
  for (const char* name : {"m", "stable.old", ".hidden", "refs/a/b", "d/e/f.g"}) {
    EXPECT_EQ(FsConnector::temp_file_etag(std::string("dir/") + FsConnector::temp_file_name(name, e, 42, 7)), etag)
        << name;
  }
  EXPECT_EQ(FsConnector::temp_file_etag(FsConnector::temp_file_name("m", e, 0, 18446744073709551615ULL)), etag);
  for (const std::string& key : {
           std::string("m"), "m.tmp-" + e, "m.tmp-" + e + "-42", "m.tmp-" + e + "-42-", "m.tmp-" + e + "--7",
           "m.tmp-" + e + "-4a-7", "m.tmp-" + e + "-42-7/x", ".tmp-" + e + "-42-7", "d/.tmp-" + e + "-42-7",
           "m.tmp-" + e.substr(1) + "-42-7", "m.tmp-" + e + "-123456789012345678901-7", "m.TMP-" + e + "-42-7"}) {
    EXPECT_EQ(FsConnector::temp_file_etag(key), std::nullopt) << key;
  }
}

TEST_F(FsPaths, OpenRoot) {
  for (std::string missing : {base + "/nope", base + "/file"}) {
    if (missing.ends_with("file")) write_file(missing, "x");
    auto r = FsConnector::open_root(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), FsRootError::Kind::NotFound);
    EXPECT_EQ(r.error().display(), "FsConnector root not found: " + missing);
  }

  // A link to a directory is accepted and kept as given.
  std::string link = base + "/link";
  ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
  auto via_link = FsConnector::open_root(link).value();
  EXPECT_EQ(via_link->root(), link);
  ASSERT_TRUE(via_link->put("a/x", bytes_of("through the link"), PutPrecondition::create_only()).has_value());
  EXPECT_EQ(read_file(at("a/x")), "through the link");
  // Reads through the link reach the same objects, whole and by range.
  for (const std::optional<ByteRange>& range : {std::optional<ByteRange>(), std::optional(ByteRange{0, 7})}) {
    auto got = via_link->get("a/x", range);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(std::string(got->bytes.view().begin(), got->bytes.view().end()), range ? "through" : "through the link");
  }

  // A relative root is bound to the directory it named when opened.
  const std::string cwd = fsys::current_path().string();
  ASSERT_EQ(::chdir(base.c_str()), 0);
  auto relative = FsConnector::open_root("./root/");
  bool moved = ::chdir("/") == 0;
  auto written = relative ? (*relative)->put("b", bytes_of("here"), PutPrecondition::create_only())
                          : Result<PutOutcome, ConnectorError>(PutOutcome::cas_failed());
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ((*relative)->root(), root);
  ASSERT_TRUE(written.has_value()) << error_text(written);
  EXPECT_EQ(read_file(at("b")), "here");
}

TEST_F(FsPaths, SymbolicLinks) {
  ASSERT_EQ(::mkdir(at("real").c_str(), 0777), 0);
  write_file(at("real/x"), "inside");
  std::string outside = base + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  write_file(outside + "/x", "outside");
  ASSERT_EQ(::symlink(at("real").c_str(), at("a").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/nowhere").c_str(), at("d").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), at("out").c_str()), 0);
  ASSERT_EQ(::symlink(at("real/x").c_str(), at("leaf").c_str()), 0);

  const std::string canonical_root = fsys::canonical(root).string();
  const std::string escape = "backend error: object path resolves outside the connector root via a symlink: path=\"" +
                             root + "/out/x\", resolved=\"" + fsys::canonical(outside).string() + "/x\", root=\"" +
                             canonical_root + "\"";

  using Op = std::function<std::string(const std::string&)>;
  const std::pair<const char*, Op> ops[] = {
      {"get", [&](const std::string& p) { return error_text(store->get(p, std::nullopt)); }},
      {"ranged get",
       [&](const std::string& p) {
         return error_text(store->get(p, ByteRange{0, 1}));
       }},
      {"get_stream", [&](const std::string& p) { return error_text(store->get_stream(p)); }},
      {"get_bounded", [&](const std::string& p) { return error_text(store->get_bounded(p, 100)); }},
      {"get_ranges",
       [&](const std::string& p) {
         ByteRange r{0, 1};
         return error_text(store->get_ranges(p, std::span(&r, 1)));
       }},
      {"head", [&](const std::string& p) { return error_text(store->head(p)); }},
      {"delete", [&](const std::string& p) { return error_text(store->delete_(p)); }},
  };
  EXPECT_EQ(error_text(store->resolve("a/x")), "backend error: object path component \"a\"" + kSymlinkTail);
  auto resolved = store->resolve("/real//x").value();
  EXPECT_EQ(resolved.file_path, root + "/real/x");
  EXPECT_EQ(resolved.relative, "real/x");
  for (const auto& [name, op] : ops) {
    EXPECT_EQ(op("a/x"), "backend error: object path component \"a\"" + kSymlinkTail) << name;
    EXPECT_EQ(op("d/x"), "backend error: object path component \"d\"" + kSymlinkTail) << name;
    EXPECT_EQ(op("leaf"), "backend error: object path component \"leaf\"" + kSymlinkTail) << name;
    // Containment is tested first for reads and delete.
    EXPECT_EQ(op("out/x"), escape) << name;
  }
  // put tests for links before containment; nothing is written through a link.
  for (const char* p : {"a/x", "d/x", "out/x", "a/new/deeper"}) {
    for (const PutPrecondition& pre :
         {PutPrecondition::none(), PutPrecondition::create_only(), PutPrecondition::matching(ETag{tag_of("inside")})}) {
      auto r = store->put(p, bytes_of("changed"), pre);
      std::string first(std::string_view(p).substr(0, std::string_view(p).find('/')));
      EXPECT_EQ(error_text(r), "backend error: object path component \"" + first + "\"" + kSymlinkTail) << p;
    }
  }
  EXPECT_EQ(read_file(at("real/x")), "inside");
  EXPECT_EQ(read_file(outside + "/x"), "outside");
  EXPECT_FALSE(fsys::exists(at("real/new")));
  // Refused before any lock was taken.
  EXPECT_FALSE(fsys::exists(at(".kelvora-cas-locks")));

  // Parents that do not exist yet pass both checks.
  EXPECT_TRUE(store->put("p/q/r", bytes_of("v"), PutPrecondition::create_only()).has_value());
}

// A put opens the object's directory in one call where no link lies on the
// way, and walks from the root where one does: a link at any depth, the
// object's own directory included, is refused by every kind of put, while a
// root reached through a link writes as ever.
TEST_F(FsPaths, PutsRefuseLinksAtEveryDepth) {
  ASSERT_EQ(::mkdir(at("real").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(at("real/sub").c_str(), 0777), 0);
  write_file(at("real/sub/x"), "inside");
  ASSERT_EQ(::symlink(at("real").c_str(), at("a").c_str()), 0);
  ASSERT_EQ(::symlink(at("real/sub").c_str(), at("real/b").c_str()), 0);

  const PutPrecondition kinds[] = {PutPrecondition::none(), PutPrecondition::create_only(),
                                   PutPrecondition::create_only_staged(),
                                   PutPrecondition::matching(ETag{tag_of("inside")})};
  const std::pair<const char*, const char*> refused[] = {
      {"a/sub/x", "a"}, {"real/b/x", "b"}, {"a/sub/new/y", "a"}, {"real/b/new/y", "b"}};
  for (size_t k = 0; k < std::size(kinds); ++k) {
    for (const auto& [path, component] : refused) {
      EXPECT_EQ(error_text(store->put(path, bytes_of("changed"), kinds[k])),
                "backend error: object path component \"" + std::string(component) + "\"" + kSymlinkTail)
          << path << " kind " << k;
    }
  }
  EXPECT_EQ(store->staged_count(), 0u);
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(read_file(at("real/sub/x")), "inside");
  EXPECT_FALSE(fsys::exists(at("real/sub/new")));

  const std::string link = base + "/link";
  ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
  auto via_link = FsConnector::open_root(link).value();
  for (size_t k = 0; k + 1 < std::size(kinds); ++k) {
    for (const std::string dir : {"real/sub/", "made/anew/"}) {
      const std::string path = dir + "k" + std::to_string(k);
      EXPECT_TRUE(via_link->put(path, bytes_of(path), kinds[k]).value().is_written()) << path;
    }
  }
  EXPECT_TRUE(via_link->put("real/sub/x", bytes_of("changed"), kinds[3]).value().is_written());
  ASSERT_TRUE(via_link->flush().has_value());
  for (size_t k = 0; k + 1 < std::size(kinds); ++k) {
    for (const std::string dir : {"real/sub/", "made/anew/"}) {
      const std::string path = dir + "k" + std::to_string(k);
      EXPECT_EQ(read_file(at(path)), path);
    }
  }
  EXPECT_EQ(read_file(at("real/sub/x")), "changed");
}

TEST_F(FsPaths, RootRemovedAfterOpen) {
  put_plain("refs/a", "a");
  fsys::remove_all(root);
  const std::string gone = "backend error: cannot canonicalize connector root: No such file or directory (os error 2)";
  EXPECT_EQ(error_text(store->get("refs/a", std::nullopt)), gone);
  EXPECT_EQ(error_text(store->get_stream("refs/a")), gone);
  EXPECT_EQ(error_text(store->head("x")), gone);
  EXPECT_EQ(error_text(store->delete_("refs/a")), gone);
  for (const PutPrecondition& pre :
       {PutPrecondition::none(), PutPrecondition::create_only(), PutPrecondition::create_only_staged()}) {
    EXPECT_EQ(error_text(store->put("refs/a", bytes_of("b"), pre)), gone);
    EXPECT_EQ(error_text(store->put("top", bytes_of("b"), pre)), gone);
  }
  EXPECT_EQ(error_text(store->put("refs/a", bytes_of("b"), PutPrecondition::matching(ETag{tag_of("a")}))),
            "backend error: mkdir for lock: No such file or directory (os error 2)");
  EXPECT_TRUE(store->list("").value().empty());
  EXPECT_FALSE(fsys::exists(root)) << "nothing recreates a removed root";
}

TEST_F(FsPaths, NulBytesNeverNameAnotherFile) {
  put_plain("x", "original");
  const std::string with_nul("x\0y", 3);
  EXPECT_FALSE(store->get(with_nul, std::nullopt).has_value());
  EXPECT_FALSE(store->head(with_nul).has_value());
  auto put = store->put(with_nul, bytes_of("clobber"), {});
  EXPECT_EQ(error_text(put), "backend error: write tmp: file name contained an unexpected NUL byte");
  EXPECT_FALSE(store->delete_(with_nul).has_value());
  EXPECT_EQ(read_file(at("x")), "original");
}

// ---- reads ------------------------------------------------------------------------

TEST_F(FsReads, RangesAndTags) {
  put_plain("ten", "0123456789");
  put_plain("empty", "");
  struct Case {
    const char* path;
    std::optional<ByteRange> range;
    std::string expected;  // bytes, or the error display
  };
  const Case cases[] = {
      {"ten", ByteRange{0, 10}, "0123456789"},
      {"ten", ByteRange{8, 20}, "89"},
      {"ten", ByteRange{9, UINT64_MAX}, "9"},
      {"ten", ByteRange{10, 11},
       "range out of bounds: requested ByteRange { start: 10, end: 11 } but object has only 10 bytes"},
      {"ten", ByteRange{3, 3}, "invalid byte range: end (3) must be > start (3)"},
      {"ten", ByteRange{7, 2}, "invalid byte range: end (2) must be > start (7)"},
      {"empty", ByteRange{0, 1},
       "range out of bounds: requested ByteRange { start: 0, end: 1 } but object has only 0 bytes"},
      {"empty", std::nullopt, ""},
      // A missing object is reported first, with the path as passed.
      {"//missing", ByteRange{5, 1}, "not found: //missing"},
      {"//missing", std::nullopt, "not found: //missing"},
      {"no/such/dir/x", std::nullopt, "not found: no/such/dir/x"},
  };
  for (const auto& c : cases) {
    auto r = store->get(c.path, c.range);
    std::string label = std::string(c.path) + " " + (c.range ? debug_string(*c.range) : "whole");
    if (!r) {
      EXPECT_EQ(r.error().display(), c.expected) << label;
      continue;
    }
    EXPECT_EQ(r->bytes.as_string_view(), c.expected) << label;
    uint64_t size = std::string_view(c.path) == "ten" ? 10 : 0;
    EXPECT_EQ(r->size, size) << label;
    // Ranged reads carry the length tag, whole reads the content tag and
    // the address of the bytes they return.
    EXPECT_EQ(r->etag->text, c.range ? "len-" + std::to_string(size) : tag_of(c.expected)) << label;
    if (c.range) {
      EXPECT_EQ(r->content_address, std::nullopt) << label;
    } else {
      EXPECT_EQ(r->content_address, Multihash::hash_bytes(r->bytes)) << label;
    }
  }
  auto whole = store->get("/ten", std::nullopt).value();
  EXPECT_EQ(whole.etag->text.size(), 53u);
  EXPECT_EQ(whole.etag->text, tag_of("0123456789"));
}

// Large whole reads hash on a second thread while reading: the bytes, the
// content tag and the address stay those of the file, on sizes around the
// read step and the size where that starts, and under a bound.
TEST_F(FsReads, LargeWholeReads) {
  constexpr size_t kMiB = size_t{1} << 20;
  for (size_t size : {8 * kMiB - 1, 8 * kMiB, 8 * kMiB + 1, 21 * kMiB + 12345}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(at("big"), content);
    const std::string tag = tag_of(content);
    auto whole = store->get("big", std::nullopt).value();
    EXPECT_EQ(whole.size, size);
    EXPECT_TRUE(whole.bytes.as_string_view() == content) << size;
    EXPECT_EQ(whole.etag->text, tag) << size;
    EXPECT_EQ(whole.content_address, Multihash::hash_bytes(as_bytes(content))) << size;
    auto bounded = store->get_bounded("big", size).value();
    EXPECT_TRUE(bounded.bytes.as_string_view() == content) << size;
    EXPECT_EQ(bounded.etag->text, tag) << size;
    EXPECT_EQ(bounded.content_address, whole.content_address) << size;
    EXPECT_EQ(error_text(store->get_bounded("big", size - 1)), "backend error: bounded object read exceeds limit");
  }
}

TEST_F(FsReads, GetRanges) {
  put_plain("ten", "0123456789");
  auto texts = [](const std::vector<Bytes>& v) {
    std::vector<std::string> out;
    for (const auto& b : v) out.emplace_back(b.as_string_view());
    return out;
  };
  // Ranges are judged before the path.
  EXPECT_TRUE(store->get_ranges("Manifests/x", {}).value().empty());
  const ByteRange bad[] = {{0, 4}, {5, 5}};
  EXPECT_EQ(store->get_ranges("Manifests/x", bad).error(), ConnectorError::invalid_range(5, 5));

  const ByteRange mixed[] = {{5, 9}, {0, 3}, {2, 6}, {0, 3}, {8, 20}};
  EXPECT_EQ(texts(store->get_ranges("ten", mixed).value()),
            (std::vector<std::string>{"5678", "012", "2345", "012", "89"}));
  const ByteRange past[] = {{0, 4}, {10, 12}};
  EXPECT_EQ(store->get_ranges("ten", past).error(), ConnectorError::range_out_of_bounds({10, 12}, 10));
  EXPECT_EQ(store->get_ranges("missing", mixed).error(), ConnectorError::not_found("missing"));
}

TEST_F(FsReads, BoundedAndStreamed) {
  put_plain("ten", "0123456789");
  put_plain("eleven", "0123456789a");
  put_plain("empty", "");
  std::string big(65537, 'z');
  big[65536] = 'q';
  put_plain("big", big);

  auto ten = store->get_bounded("ten", 10).value();
  EXPECT_EQ(ten.bytes.as_string_view(), "0123456789");
  EXPECT_EQ(ten.size, 10u);
  EXPECT_EQ(ten.etag->text, tag_of("0123456789"));
  EXPECT_EQ(ten.content_address, Multihash::hash_bytes(as_bytes("0123456789")));
  EXPECT_EQ(store->get_bounded("empty", 0).value().content_address, Multihash::hash_bytes(ByteView{}));
  EXPECT_EQ(error_text(store->get_bounded("eleven", 10)), "backend error: bounded object read exceeds limit");
  EXPECT_TRUE(store->get_bounded("eleven", 10).error().is_bounded_exceeded());
  EXPECT_EQ(store->get_bounded("empty", 0).value().bytes.size(), 0u);
  EXPECT_EQ(get_all(*store, "big", 65537).value().as_string_view(), big);
  EXPECT_EQ(store->get_bounded("missing", 1).error(), ConnectorError::not_found("missing"));

  auto gather = [](ByteStream& s, std::vector<size_t>& sizes) {
    std::string all;
    while (auto item = s.next()) {
      const Bytes& chunk = item->value();
      sizes.push_back(chunk.size());
      all.append(chunk.as_string_view());
    }
    return all;
  };
  auto stream = store->get_stream("big").value();
  EXPECT_EQ(stream.size, 65537u);
  EXPECT_EQ(stream.etag->text, "len-65537");
  std::vector<size_t> sizes;
  EXPECT_EQ(gather(*stream.stream, sizes), big);
  for (size_t n : sizes) EXPECT_LE(n, FsConnector::kStreamChunk);

  auto empty = store->get_stream("empty").value();
  sizes.clear();
  EXPECT_EQ(gather(*empty.stream, sizes), "");
  EXPECT_TRUE(sizes.empty());

  // An open stream keeps delivering the version it opened.
  auto old = store->get_stream("ten").value();
  put_plain("ten", "replaced");
  sizes.clear();
  EXPECT_EQ(gather(*old.stream, sizes), "0123456789");
}

TEST_F(FsReads, HeadAndModificationTime) {
  put_plain("obj", "abcd");
  struct Case {
    timespec mtime;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {{1234567890, 123456789}, 1234567890123u},
      {{0, 999999}, 0u},
      {{-5, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("obj").c_str(), times, 0), 0);
    EXPECT_EQ(store->head("obj").value(), (ObjectHead{4, c.expected, ETag{"len-4"}}));
  }
  EXPECT_EQ(store->head("/missing").error().display(), "not found: /missing");
}

TEST_F(FsReads, OnlyFilesAreRead) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0666), 0);
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0777), 0);
  // A pipe planted at an object path neither blocks nor reads as empty.
  EXPECT_EQ(error_text(store->get("pipe", std::nullopt)), "backend error: read: not a regular file");
  EXPECT_EQ(error_text(store->get("pipe", ByteRange{0, 1})), "backend error: open: not a regular file");
  EXPECT_EQ(error_text(store->get_stream("pipe")), "backend error: open: not a regular file");
  EXPECT_EQ(error_text(store->get_bounded("pipe", 10)), "backend error: open: not a regular file");
  EXPECT_EQ(error_text(store->get("dir", std::nullopt)), "backend error: read: Is a directory (os error 21)");
  EXPECT_EQ(store->head("pipe").value().size, 0u);
}

// ---- puts -------------------------------------------------------------------------

TEST_F(FsPut, Preconditions) {
  ASSERT_EQ(store->put("k", bytes_of("v1"), {}).value(), PutOutcome::written(ETag{tag_of("v1")}));
  const ETag v1{tag_of("v1")};
  const ETag other{tag_of("zz")};
  std::string near = v1.text;
  near.back() = near.back() == 'a' ? 'b' : 'a';

  struct Case {
    const char* name;
    const char* path;
    PutPrecondition pre;
    PutOutcome expected;
  };
  const Case cases[] = {
      {"create-only on existing", "k", PutPrecondition::create_only(), PutOutcome::already_exists()},
      {"if-match on missing", "missing", PutPrecondition::matching(v1), PutOutcome::cas_failed()},
      {"if-match with other tag", "k", PutPrecondition::matching(other), PutOutcome::cas_failed()},
      {"if-match one character off", "k", PutPrecondition::matching(ETag{near}), PutOutcome::cas_failed()},
      {"if-match with length tag", "k", PutPrecondition::matching(ETag{"len-2"}), PutOutcome::cas_failed()},
      {"both, missing path", "missing", {v1, true}, PutOutcome::cas_failed()},
      // Create-only is tested first: the tag does not matter.
      {"both, tag differs", "k", {other, true}, PutOutcome::already_exists()},
      {"both, tag matches", "k", {v1, true}, PutOutcome::already_exists()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store->put(c.path, bytes_of("new"), c.pre).value(), c.expected) << c.name;
  }
  EXPECT_EQ(read_file(at("k")), "v1");
  EXPECT_FALSE(fsys::exists(at("missing")));

  // Identical bytes keep the tag, so it matches again; a plain put replaces.
  EXPECT_EQ(store->put("k", bytes_of("v1"), PutPrecondition::matching(v1)).value(), PutOutcome::written(v1));
  EXPECT_EQ(store->put("k", bytes_of("v1"), PutPrecondition::matching(v1)).value(), PutOutcome::written(v1));
  EXPECT_EQ(store->put("k", bytes_of("v2"), {}).value(), PutOutcome::written(ETag{tag_of("v2")}));
  EXPECT_EQ(read_file(at("k")), "v2");
}

// A create-only put that finds its object present refreshes the object's
// modification time, as writing it again would, and leaves its bytes: the
// same body (a deduplicated object) or another (an existing Ref).
TEST_F(FsPut, CreateOnlyOnAPresentObjectRefreshesItsAge) {
  ASSERT_EQ(store->put("o", bytes_of("body"), PutPrecondition::create_only()).value(),
            PutOutcome::written(ETag{tag_of("body")}));
  const uint64_t before_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()) -
      2000;
  for (const char* body : {"body", "other"}) {
    timespec old[2] = {{1234567890, 0}, {1234567890, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("o").c_str(), old, 0), 0);
    EXPECT_EQ(store->put("o", bytes_of(body), PutPrecondition::create_only()).value(), PutOutcome::already_exists())
        << body;
    EXPECT_GE(store->head("o").value().last_modified_ms.value(), before_ms) << body;
    EXPECT_EQ(read_file(at("o")), "body") << body;
  }
  EXPECT_EQ(std::distance(fsys::directory_iterator(root), fsys::directory_iterator{}), 1) << "no temporary file left";
}

TEST_F(FsPut, OnlyContentTagsSatisfyIfMatch) {
  const std::string body = "abcd";
  const ETag put_tag = store->put("obj", bytes_of(body), PutPrecondition::create_only()).value().etag().value();
  struct Case {
    const char* source;
    ETag tag;
    bool matches;
  };
  const Case cases[] = {
      {"put", put_tag, true},
      {"whole get", *store->get("obj", std::nullopt).value().etag, true},
      {"get_bounded", *store->get_bounded("obj", 4).value().etag, true},
      {"head", *store->head("obj").value().etag, false},
      {"ranged get", *store->get("obj", ByteRange{0, 2}).value().etag, false},
      {"get_stream", *store->get_stream("obj").value().etag, false},
  };
  for (const auto& c : cases) {
    auto r = store->put("obj", bytes_of(body), PutPrecondition::matching(c.tag)).value();
    EXPECT_EQ(r, c.matches ? PutOutcome::written(put_tag) : PutOutcome::cas_failed()) << c.source;
  }
  EXPECT_EQ(cases[3].tag.text, "len-4");
}

TEST_F(FsPut, LockFiles) {
  const std::string lock_dir = at(".kelvora-cas-locks");
  ASSERT_TRUE(store->put("refs/main", bytes_of("m"), PutPrecondition::create_only()).has_value());
  EXPECT_FALSE(fsys::exists(lock_dir)) << "only if-match puts take a lock";

  ASSERT_TRUE(store->put("refs/main", bytes_of("m2"), PutPrecondition::matching(ETag{tag_of("m")})).has_value());
  const std::string main_lock = lock_dir + "/" + tag_of("refs/main") + ".lock";
  EXPECT_EQ(FsConnector::lock_file_name("refs/main"), tag_of("refs/main") + ".lock");
  ASSERT_TRUE(fsys::is_regular_file(main_lock));
  EXPECT_EQ(fsys::file_size(main_lock), 0u);

  // Spellings of one path share its lock; a CasFailed on a missing path
  // still creates it.
  EXPECT_EQ(store->put("refs/a", bytes_of("x"), PutPrecondition::matching(ETag{"len-0"})).value(),
            PutOutcome::cas_failed());
  put_plain("refs/a", "x");
  EXPECT_TRUE(
      store->put("/refs//a/", bytes_of("y"), PutPrecondition::matching(ETag{tag_of("x")})).value().is_written());
  std::vector<std::string> locks;
  for (const auto& e : fsys::directory_iterator(lock_dir)) locks.push_back(e.path().filename().string());
  std::sort(locks.begin(), locks.end());
  std::vector<std::string> expected{FsConnector::lock_file_name("refs/a"), FsConnector::lock_file_name("refs/main")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(locks, expected);
  EXPECT_EQ(fsys::file_size(main_lock), 0u);
}

TEST_F(FsPut, FilesOnDisk) {
  // Missing parents are created.
  ASSERT_TRUE(store->put("a/b/c/obj", bytes_of("deep"), PutPrecondition::create_only()).has_value());
  EXPECT_EQ(read_file(at("a/b/c/obj")), "deep");

  // A rename onto a directory fails and removes its temporary file.
  ASSERT_EQ(::mkdir(at("a/taken").c_str(), 0777), 0);
  const uint64_t counter = FsConnector::temp_counter();
  auto r = store->put("a/taken", bytes_of("t"), {});
  EXPECT_EQ(error_text(r), "backend error: rename: Is a directory (os error 21)");
  EXPECT_EQ(FsConnector::temp_counter(), counter + 1);
  std::string temp = FsConnector::temp_file_name("taken", tag_of("t"), static_cast<uint64_t>(::getpid()), counter);
  EXPECT_FALSE(fsys::exists(at("a/" + temp))) << temp;
  EXPECT_TRUE(fsys::is_directory(at("a/taken")));

  // Delete: a missing object is fine, parents stay.
  EXPECT_TRUE(store->delete_("a/b/c/obj").has_value());
  EXPECT_TRUE(store->delete_("a/b/c/obj").has_value());
  EXPECT_TRUE(store->delete_("never/was/here").has_value());
  EXPECT_TRUE(store->head("a/b/c/obj").error().is_not_found());
  EXPECT_TRUE(fsys::is_directory(at("a/b/c")));
  EXPECT_EQ(error_text(store->delete_("a/taken")), "backend error: remove: Is a directory (os error 21)");
}

// A put that fails after making its temporary file (here a write past the
// file-size limit, as on a full disk) reports the failure and removes the
// file; what was written before stays readable.
TEST_F(FsPut, FailedPutsRemoveTheirTemporaryFile) {
  put_plain("objs/kept", "earlier");
  const std::string big(4096, 'x');
  struct Case {
    const char* name;
    std::string path;
    PutPrecondition precondition;
  };
  const Case cases[] = {
      {"unconditional, new path", "objs/new", PutPrecondition::none()},
      {"unconditional, over an object", "objs/kept", PutPrecondition::none()},
      {"create-only", "objs/new", PutPrecondition::create_only()},
      {"if-match", "objs/kept", PutPrecondition::matching(ETag{tag_of("earlier")})},
      {"new directory", "deeper/dir/obj", PutPrecondition::none()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PutOutcome, ConnectorError> r = PutOutcome::cas_failed();
    {
      test::FileSizeLimit full(1024);
      r = store->put(c.path, bytes_of(big), c.precondition);
    }
    EXPECT_EQ(error_text(r), "backend error: write tmp: File too large (os error 27)");
    EXPECT_EQ(test::temporary_files(root), std::vector<std::string>{});
    EXPECT_FALSE(fsys::exists(at("objs/new")));
    EXPECT_EQ(read_file(at("objs/kept")), "earlier");
  }
  // Small bodies still fit under the limit.
  test::FileSizeLimit full(1024);
  EXPECT_TRUE(store->put("objs/small", bytes_of("fits"), PutPrecondition::create_only()).has_value());
  EXPECT_EQ(read_file(at("objs/small")), "fits");
}

TEST_F(FsPut, LeftoverTemporaryNameIsNeverTruncated) {
  // A put that died between link and unlink leaves its temporary name as a
  // second link to the published object. A later put that lands on the same
  // name must not write through it.
  put_plain("objs/published", "precious");
  const std::string body = "newcomer";
  for (const PutPrecondition& pre : {PutPrecondition::create_only(), PutPrecondition::none()}) {
    const uint64_t next = FsConnector::temp_counter();
    std::string leftover =
        at("objs/" + FsConnector::temp_file_name("target", tag_of(body), static_cast<uint64_t>(::getpid()), next));
    ASSERT_EQ(::link(at("objs/published").c_str(), leftover.c_str()), 0);
    ASSERT_TRUE(store->put("objs/target", bytes_of(body), pre).value().is_written());
    EXPECT_EQ(read_file(at("objs/published")), "precious");
    EXPECT_EQ(read_file(leftover), "precious");
    EXPECT_EQ(read_file(at("objs/target")), body);
    ASSERT_EQ(::unlink(at("objs/target").c_str()), 0);
  }
}

// A staged put works in a directory held open since an earlier put or
// flush. A directory removed, replaced, or replaced by a link behind the
// connector's back, after a flush or between a put and the flush, is never
// taken for the one its path names: no object found only in the old one is
// reported present, no name is given there, and a flush that passes has
// every object staged before it at its path; one through a link fails.
TEST_F(FsPut, HeldDirectoriesFollowTheirPaths) {
  const auto staged = PutPrecondition::create_only_staged();
  const std::string old = base + "/old";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    bool passes_after_flush;  // the later put and its flush pass as on a fresh store
  };
  const Case cases[] = {
      {"removed", [](const std::string& dir) { fsys::remove_all(dir); }, true},
      {"replaced",
       [&](const std::string& dir) {
         fsys::rename(dir, old);
         fsys::create_directory(dir);
       },
       true},
      {"replaced by a link",
       [&](const std::string& dir) {
         fsys::rename(dir, old);
         fsys::create_directory_symlink(old, dir);
       },
       false},
  };
  int run = 0;
  for (const Case& c : cases) {
    for (const bool after_flush : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (after_flush ? ", after a flush" : ", between a put and the flush"));
      const std::string dir = "c" + std::to_string(run++) + "/d";
      auto connector = FsConnector::open_root(root).value();
      // Two objects first, so that the directory is held by a put and, after
      // the flush, by the flush.
      ASSERT_TRUE(connector->put(dir + "/a", bytes_of("a"), staged).value().is_written());
      ASSERT_TRUE(connector->put(dir + "/b", bytes_of("b"), staged).value().is_written());
      if (after_flush) {
        ASSERT_TRUE(connector->flush().has_value());
      }
      c.change(at(dir));
      // "a" again, present in the old directory alone after a flush, and "c".
      const auto again = connector->put(dir + "/a", bytes_of("a"), staged);
      const auto put = connector->put(dir + "/c", bytes_of("c"), staged);
      const auto flushed = connector->flush();
      if (after_flush && c.passes_after_flush) {
        ASSERT_TRUE(again.has_value() && again->is_written()) << error_text(again);
        ASSERT_TRUE(put.has_value() && put->is_written()) << error_text(put);
        EXPECT_TRUE(flushed.has_value()) << error_text(flushed);
      }
      if (!after_flush || !c.passes_after_flush) {
        EXPECT_FALSE(put.has_value() && flushed.has_value()) << "staged objects were lost or named through a link";
      }
      // No name in the old directory since the change, nothing reported
      // durable that is not.
      for (const char* leaf : {"a", "b", "c"}) {
        if (after_flush && std::string_view(leaf) != "c") continue;
        EXPECT_FALSE(fsys::exists(old + "/" + leaf)) << leaf;
      }
      if (flushed) {
        auto fresh = FsConnector::open_root(root).value();
        EXPECT_EQ(fresh->get(dir + "/a", std::nullopt).value().bytes.as_string_view(), "a");
        EXPECT_EQ(fresh->get(dir + "/c", std::nullopt).value().bytes.as_string_view(), "c");
      } else {
        EXPECT_FALSE(fsys::exists(at(dir + "/c")));
      }
      fsys::remove_all(old);
    }
  }
}

// ---- listing ------------------------------------------------------------------------

TEST_F(FsList, OrderPrefixAndSkippedDirectories) {
  for (const char* p : {"refs/b", "refs/a0", "refs/a/x", "manifests/m", "x/.kelvora-cas-locks/y"}) put_plain(p, p);
  ASSERT_TRUE(store->put("refs/b", bytes_of("b2"), PutPrecondition::matching(ETag{tag_of("refs/b")})).has_value());
  ASSERT_TRUE(fsys::exists(at(".kelvora-cas-locks")));
  write_file(at("refs/c.tmp-e-1-2"), "stray");
  write_file(at("a\\b"), "slash");
  write_file(at("bad\xff"), "");

  auto paths = [](const std::vector<ListEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  };
  auto refs = store->list("refs/").value();
  EXPECT_EQ(paths(refs), (std::vector<std::string>{"refs/a/x", "refs/a0", "refs/b", "refs/c.tmp-e-1-2"}));
  EXPECT_EQ(refs[2], (ListEntry{2, "refs/b", std::nullopt}));
  EXPECT_EQ(paths(store->list("").value()),
            (std::vector<std::string>{"a/b", "bad\xef\xbf\xbd", "manifests/m", "refs/a/x", "refs/a0", "refs/b",
                                      "refs/c.tmp-e-1-2"}));
  EXPECT_TRUE(store->list("zzz").value().empty());
  // The size-free listing walks the same tree into the same keys.
  for (const char* prefix : {"", "refs/", "refs/a", "a/", "zzz"}) {
    EXPECT_EQ(store->list_keys(prefix).value(), paths(store->list(prefix).value())) << prefix;
    // As the collector's sweep pages it: one whole page, no sizes.
    const ListPage page = store->list_keys_after(prefix, std::nullopt).value();
    EXPECT_EQ(paths(page.entries), paths(store->list(prefix).value())) << prefix;
    EXPECT_FALSE(page.next.has_value());
    EXPECT_FALSE(page.paged);
    for (const ListEntry& e : page.entries) EXPECT_FALSE(e.size.has_value()) << e.path;
  }
  // Like list_after, it does not resume.
  EXPECT_EQ(error_text(store->list_keys_after("refs/", ListCursor::create("refs/", "refs/a0").value())),
            error_text(store->list_after("refs/", ListCursor::create("refs/", "refs/a0").value())));
  EXPECT_FALSE(store->list_keys_after("refs/", ListCursor::create("refs/", "refs/a0").value()).has_value());
  // Not listed, but an ordinary object otherwise.
  EXPECT_EQ(store->get("x/.kelvora-cas-locks/y", std::nullopt).value().bytes.as_string_view(),
            "x/.kelvora-cas-locks/y");
}

TEST_F(FsList, SymbolicLinksAndMissingRoot) {
  put_plain("refs/a", "a");
  ASSERT_EQ(::mkdir(at("deep").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(base.c_str(), at("deep/l\"n").c_str()), 0);
  // Anywhere under the root, also outside the prefix.
  const std::string refused =
      "backend error: symlink inside the connector root at \"deep/l\\\"n\"; the connector accepts no "
      "symlinks, because one object reachable by two paths breaks both CAS exclusion and GC's reachable set";
  EXPECT_EQ(error_text(store->list("refs/")), refused);
  EXPECT_EQ(error_text(store->list_keys("refs/")), refused);
  EXPECT_EQ(error_text(store->list_keys_after("refs/", std::nullopt)), refused);
  fsys::remove_all(root);
  EXPECT_TRUE(store->list("").value().empty());
  EXPECT_TRUE(store->list_keys("").value().empty());
}

// ---- locks ----------------------------------------------------------------------------

TEST_F(FsLocks, ObjectLocksExcludeWithinOneProcess) {
  // flock locks belong to the open file, so they also exclude two
  // connectors of one process; fcntl locks would not.
  const std::string lock_path = at(".kelvora-cas-locks/" + FsConnector::lock_file_name("refs/main"));
  auto try_lock = [&] {
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    ObjectLock lock = FsConnector::lock_object(root, "refs/main").value();
    EXPECT_TRUE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());

  // An if-match put of another connector waits for the lock and then judges
  // the object as it is after the lock was released.
  const ETag v1 = store->put("refs/main", bytes_of("v1"), {}).value().etag().value();
  auto other = FsConnector::open_root(root).value();
  std::optional<ObjectLock> held = FsConnector::lock_object(root, "refs/main").value();
  std::atomic<bool> done{false};
  Result<PutOutcome, ConnectorError> outcome = PutOutcome::cas_failed();
  std::thread writer([&] {
    outcome = other->put("refs/main", bytes_of("v2"), PutPrecondition::matching(v1));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "the put did not wait for the lock";
  put_plain("refs/main", "changed meanwhile");
  held.reset();
  writer.join();
  EXPECT_EQ(outcome.value(), PutOutcome::cas_failed());
  EXPECT_EQ(read_file(at("refs/main")), "changed meanwhile");
}

// A put hinted with its body's address takes it as the object's tag instead
// of hashing the body, whatever its precondition; without the hint the body
// is hashed. (The hint here is deliberately another address, to see which
// was taken; the bytes stored are the body's either way.)
TEST_F(FsStore, BodyAddressHintIsTakenAsTheTag) {
  const Multihash hinted = Multihash::hash_bytes(as_bytes("hinted"));
  struct Case {
    const char* path;
    PutPrecondition precondition;
  };
  const Case cases[] = {
      {"h/plain", PutPrecondition::none()},
      {"h/create", PutPrecondition::create_only()},
      {"h/staged", PutPrecondition::create_only_staged()},
  };
  for (const Case& c : cases) {
    const auto with_hint = store->put(c.path, bytes_of("body"), c.precondition.with_body_address(hinted));
    EXPECT_EQ(with_hint.value().etag().value().text, hinted.to_base32()) << c.path;
    const std::string unhinted = std::string(c.path) + "-unhinted";
    const auto without = store->put(unhinted, bytes_of("body"), c.precondition);
    EXPECT_EQ(without.value().etag().value().text, tag_of("body")) << c.path;
  }
  ASSERT_TRUE(store->flush().has_value());
  for (const Case& c : cases) EXPECT_EQ(read_file(at(c.path)), "body") << c.path;
}

// ---- durability ---------------------------------------------------------------------------

struct SyncEvent {
  std::string path;
  bool data_only;
  bool target_existed;  // for a temporary file: whether its target name existed then

  friend bool operator==(const SyncEvent&, const SyncEvent&) = default;
};

std::mutex g_events_mutex;
std::vector<SyncEvent> g_events;

SyncEvent sync_event(int fd, bool data_only) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
  bool existed = false;
  if (size_t t = path.find(".tmp-"); t != std::string::npos) existed = fsys::exists(path.substr(0, t));
  return {path, data_only, existed};
}

void record_sync(int fd, bool data_only) {
  SyncEvent event = sync_event(fd, data_only);
  std::lock_guard guard(g_events_mutex);
  g_events.push_back(std::move(event));
}

class FsDurabilityTest : public FsStore {
 protected:
  void SetUp() override {
    FsStore::SetUp();
    canonical = fsys::canonical(root).string();
    take();
    posix::set_sync_observer(record_sync);
  }
  void TearDown() override {
    posix::set_sync_observer(nullptr);
    FsStore::TearDown();
  }
  std::vector<SyncEvent> take() {
    std::lock_guard guard(g_events_mutex);
    return std::exchange(g_events, {});
  }
  SyncEvent dir(std::string_view rel) const {
    return {rel.empty() ? canonical : canonical + "/" + std::string(rel), false, false};
  }
  SyncEvent file(std::string_view rel) const { return {canonical + "/" + std::string(rel), true, false}; }
  // The data sync of the temporary file of `rel`, taken before the target existed.
  void expect_temp_sync(const SyncEvent& e, std::string_view rel, bool target_existed = false) const {
    EXPECT_TRUE(e.data_only);
    EXPECT_TRUE(e.path.starts_with(canonical + "/" + std::string(rel) + ".tmp-")) << e.path;
    EXPECT_EQ(e.target_existed, target_existed) << e.path;
  }
  std::string canonical;
};

using FsDurabilityProtocol = FsDurabilityTest;

TEST_F(FsDurabilityProtocol, CreateOnlyNamesAreDurableAtTheNextFlushOrCompareAndSwap) {
  // A create-only put syncs its data before the name appears; the directory
  // and each new directory's parent follow at the flush.
  ASSERT_TRUE(store->put("a/b/obj", bytes_of("one"), PutPrecondition::create_only()).has_value());
  auto events = take();
  ASSERT_EQ(events.size(), 1u);
  expect_temp_sync(events[0], "a/b/obj");
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(take(), (std::vector{dir("a/b"), dir("a"), dir("")}));

  // Names in one directory share its sync; directories already made durable
  // are not synced again.
  ASSERT_TRUE(store->put("a/b/two", bytes_of("two"), PutPrecondition::create_only()).has_value());
  ASSERT_TRUE(store->put("a/b/three", bytes_of("three"), PutPrecondition::create_only()).has_value());
  events = take();
  ASSERT_EQ(events.size(), 2u);
  expect_temp_sync(events[0], "a/b/two");
  expect_temp_sync(events[1], "a/b/three");
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(take(), (std::vector{dir("a/b")}));

  // A compare-and-swap first makes the earlier names durable, then replaces
  // by rename after its data is synced, and is durable on return.
  ASSERT_TRUE(store->put("a/b/four", bytes_of("four"), PutPrecondition::create_only()).has_value());
  ASSERT_TRUE(store->put("a/b/two", bytes_of("2"), PutPrecondition::matching(ETag{tag_of("two")})).has_value());
  events = take();
  ASSERT_EQ(events.size(), 4u);
  expect_temp_sync(events[0], "a/b/four");
  EXPECT_EQ(events[1], dir("a/b"));
  expect_temp_sync(events[2], "a/b/two", true);
  EXPECT_EQ(events[3], dir("a/b"));
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_TRUE(take().empty());

  // Refused puts write nothing and sync nothing; the object they found (it
  // may be another writer's plain put) is made durable at the next flush all
  // the same: its data, then its name.
  EXPECT_EQ(store->put("a/b/obj", bytes_of("x"), PutPrecondition::create_only()).value(), PutOutcome::already_exists());
  EXPECT_TRUE(take().empty());
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(take(), (std::vector{file("a/b/obj"), dir("a/b")}));
}

TEST_F(FsDurabilityProtocol, PlainPutsAreDurableAtFlush) {
  ASSERT_TRUE(store->put("c/plain", bytes_of("p"), {}).has_value());
  ASSERT_TRUE(store->put("c/plain", bytes_of("p2"), {}).has_value());
  ASSERT_TRUE(store->put("c/gone", bytes_of("g"), {}).has_value());
  ASSERT_TRUE(store->delete_("c/gone").has_value());
  EXPECT_TRUE(take().empty());

  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(take(), (std::vector{file("c/plain"), dir("c"), dir("")}));
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_TRUE(take().empty());

  // A conditional put first makes the earlier plain writes durable.
  ASSERT_TRUE(store->put("d/later", bytes_of("l"), {}).has_value());
  ASSERT_TRUE(store->put("refs/r", bytes_of("r"), PutPrecondition::create_only()).has_value());
  auto events = take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::vector(events.begin(), events.begin() + 3), (std::vector{file("d/later"), dir("d"), dir("")}));
  expect_temp_sync(events[3], "refs/r");
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(take(), (std::vector{dir("refs"), dir("")}));
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_TRUE(take().empty());
}

// A create-only put waits for its data sync without holding the connector:
// while one put is inside that sync, a put of another path completes. The
// flush then syncs both directories and their common parent once.
TEST_F(FsDurabilityProtocol, CreateOnlyPutsSyncConcurrently) {
  std::mutex m;
  std::condition_variable cv;
  bool other_done = false;
  std::atomic<bool> overlapped{false};
  std::atomic<bool> waited{false};
  // The first put's temporary-file sync holds on until the second put returns.
  static std::function<void(int, bool)> hook;
  hook = [&](int fd, bool data_only) {
    record_sync(fd, data_only);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    const std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    if (!data_only || path.find("/x/a.tmp-") == std::string::npos || waited.exchange(true)) return;
    std::unique_lock lock(m);
    overlapped = cv.wait_for(lock, std::chrono::seconds(10), [&] { return other_done; });
  };
  posix::set_sync_observer([](int fd, bool data_only) { hook(fd, data_only); });

  Result<PutOutcome, ConnectorError> first = PutOutcome::cas_failed();
  std::thread writer([&] { first = store->put("x/a", bytes_of("a"), PutPrecondition::create_only()); });
  while (!waited.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto second = store->put("y/b", bytes_of("b"), PutPrecondition::create_only());
  {
    std::lock_guard lock(m);
    other_done = true;
  }
  cv.notify_all();
  writer.join();
  posix::set_sync_observer(record_sync);
  EXPECT_TRUE(overlapped.load()) << "the second put waited for the first one's sync";
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->kind(), PutOutcome::Kind::Written);
  EXPECT_EQ(second->kind(), PutOutcome::Kind::Written);

  auto by_path = [](const SyncEvent& a, const SyncEvent& b) { return a.path < b.path; };
  std::vector<SyncEvent> temps = take();
  ASSERT_EQ(temps.size(), 2u);
  std::sort(temps.begin(), temps.end(), by_path);
  expect_temp_sync(temps[0], "x/a");
  expect_temp_sync(temps[1], "y/b");
  ASSERT_TRUE(store->flush().has_value());
  std::vector<SyncEvent> dirs = take();
  std::sort(dirs.begin(), dirs.end(), by_path);
  EXPECT_EQ(dirs, (std::vector{dir(""), dir("x"), dir("y")}));
  EXPECT_EQ(read_file(at("x/a")), "a");
  EXPECT_EQ(read_file(at("y/b")), "b");
}

// Staged puts write only their temporary files; the flush syncs the data of
// all of them (and of the present object a put found) before any gets its
// name, then each directory once, new directories' parents included.
TEST_F(FsDurabilityProtocol, StagedPutsShareOneBarrierBeforeTheirNames) {
  const auto staged = PutPrecondition::create_only_staged();
  put_plain("s/old", "old");
  ASSERT_TRUE(store->flush().has_value());
  take();

  const std::vector<std::pair<std::string, std::string>> objects = {
      {"s/one", "1"}, {"s/two", "22"}, {"s/deep/three", "333"}, {"t/four", "4444"}};
  for (const auto& [path, body] : objects) {
    EXPECT_EQ(store->put(path, bytes_of(body), staged).value(), PutOutcome::written(ETag{tag_of(body)})) << path;
  }
  // Staged twice, or present: AlreadyExists, nothing more written.
  EXPECT_EQ(store->put("s/one", bytes_of("1"), staged).value(), PutOutcome::already_exists());
  EXPECT_EQ(store->put("s/one", bytes_of("1"), PutPrecondition::create_only()).value(), PutOutcome::already_exists());
  EXPECT_EQ(store->put("s/old", bytes_of("old"), staged).value(), PutOutcome::already_exists());
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(store->staged_count(), objects.size());

  // No name yet, but every read of this connector finds the object.
  for (const auto& [path, body] : objects) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(fsys::exists(at(path)));
    EXPECT_EQ(store->get(path, std::nullopt).value().bytes.as_string_view(), body);
    EXPECT_EQ(store->get(path, ByteRange{0, 1}).value().bytes.as_string_view(), body.substr(0, 1));
    EXPECT_EQ(store->get_bounded(path, 100).value().bytes.as_string_view(), body);
    EXPECT_EQ(store->head(path).value().size, body.size());
    auto stream = store->get_stream(path).value();
    EXPECT_EQ(stream.stream->next().value().value().as_string_view(), body);
  }
  EXPECT_TRUE(store->get("s/none", std::nullopt).error().is_not_found());
  // Listings show the temporary files, as ever, and no staged name.
  const std::vector<ListEntry> listed = store->list("s/").value();
  for (const ListEntry& e : listed) {
    EXPECT_TRUE(e.path == "s/old" || FsConnector::temp_file_etag(e.path)) << e.path;
  }

  ASSERT_TRUE(store->flush().has_value());
  const std::vector<SyncEvent> events = take();
  // The data: each staged temporary file while its name is absent, and the
  // present object; then the directories, each once.
  ASSERT_EQ(events.size(), objects.size() + 1 + 4);
  std::vector<std::string> data;
  for (size_t i = 0; i < objects.size() + 1; ++i) {
    EXPECT_TRUE(events[i].data_only) << events[i].path;
    EXPECT_FALSE(events[i].target_existed) << events[i].path;
    data.push_back(events[i].path.substr(0, events[i].path.find(".tmp-")));
  }
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, (std::vector<std::string>{file("s/deep/three").path, file("s/old").path, file("s/one").path,
                                            file("s/two").path, file("t/four").path}));
  std::vector<SyncEvent> dirs(events.begin() + static_cast<ptrdiff_t>(objects.size() + 1), events.end());
  std::sort(dirs.begin(), dirs.end(), [](const SyncEvent& a, const SyncEvent& b) { return a.path < b.path; });
  std::vector<std::string> dir_paths;
  for (const SyncEvent& e : dirs) dir_paths.push_back(e.path);
  EXPECT_EQ(dir_paths, (std::vector<std::string>{dir("").path, dir("s").path, dir("s/deep").path, dir("t").path}))
      << "each directory once";

  // Named, and no temporary file is left.
  EXPECT_EQ(store->staged_count(), 0u);
  for (const auto& [path, body] : objects) EXPECT_EQ(read_file(at(path)), body) << path;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_TRUE(take().empty());
}

// A name given meanwhile by another writer wins: the staged file is dropped
// and the present object's data synced before the directory, as a present
// object is. A compare-and-swap runs the barrier before it moves its Ref; a
// deleted staged object takes its temporary file along.
TEST_F(FsDurabilityProtocol, StagedNamesMeetOtherWritersCompareAndSwapAndDelete) {
  const auto staged = PutPrecondition::create_only_staged();
  ASSERT_TRUE(store->put("o/raced", bytes_of("same"), staged).value().is_written());
  ASSERT_TRUE(store->put("o/kept", bytes_of("kept"), staged).value().is_written());
  ASSERT_TRUE(store->put("o/dropped", bytes_of("dropped"), staged).value().is_written());
  ASSERT_TRUE(store->delete_("o/dropped").has_value());
  EXPECT_TRUE(store->get("o/dropped", std::nullopt).error().is_not_found());
  auto other = FsConnector::open_root(root).value();
  ASSERT_TRUE(other->put("o/raced", bytes_of("same"), PutPrecondition::create_only()).value().is_written());
  put_plain("refs/main", "v1");
  ASSERT_TRUE(store->flush().has_value());
  take();

  ASSERT_TRUE(store->put("o/later", bytes_of("later"), staged).value().is_written());
  ASSERT_TRUE(store->put("refs/main", bytes_of("v2"), PutPrecondition::matching(ETag{tag_of("v1")})).has_value());
  const std::vector<SyncEvent> events = take();
  ASSERT_EQ(events.size(), 4u);
  expect_temp_sync(events[0], "o/later");
  EXPECT_EQ(events[1], dir("o"));
  expect_temp_sync(events[2], "refs/main", true);
  EXPECT_EQ(events[3], dir("refs"));

  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"o/raced", "same"}, {"o/kept", "kept"}, {"o/later", "later"}, {"refs/main", "v2"}}) {
    EXPECT_EQ(read_file(at(path)), body) << path;
  }
  size_t files = 0;
  for (const auto& e : fsys::directory_iterator(at("o"))) {
    ++files;
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, 3u);
}

// A staged put hinted to be named last (a Manifest) has its data synced with
// the objects staged beside it but gets its name only once theirs are
// durable: every other directory is synced while its name is absent, its
// own after it appeared. A plain create-only put's pending name counts as one
// of the others; the hint, not the path, decides (another object under
// "manifests/" is named with the others).
TEST_F(FsDurabilityProtocol, StagedManifestIsNamedAfterTheOthersAreDurable) {
  const auto staged = PutPrecondition::create_only_staged();
  auto last = staged;
  last.name_last = true;
  ASSERT_TRUE(store->put("p/three", bytes_of("3"), PutPrecondition::create_only()).value().is_written());
  // "manifests/" sorts before "o/", so no order of the staging's own walk
  // names it last.
  ASSERT_TRUE(store->put("manifests/m1", bytes_of("M"), last).value().is_written());
  for (const char* path : {"o/one", "o/deep/two", "manifests/index/i1", "manifests/m0"}) {
    ASSERT_TRUE(store->put(path, bytes_of(path), staged).value().is_written()) << path;
  }
  EXPECT_EQ(store->get("manifests/m1", std::nullopt).value().bytes.as_string_view(), "M");
  take();
  // Each sync, whether the Manifest had its name then, and whether the other
  // object under "manifests/" had.
  struct Seen {
    SyncEvent event;
    bool named = false;
    bool other_named = false;
  };
  static std::vector<Seen> seen;
  static std::string manifest_path;
  static std::string other_path;
  seen.clear();
  manifest_path = at("manifests/m1");
  other_path = at("manifests/m0");
  posix::set_sync_observer([](int fd, bool data_only) {
    SyncEvent event = sync_event(fd, data_only);
    const bool named = fsys::exists(manifest_path);
    const bool other_named = fsys::exists(other_path);
    std::lock_guard guard(g_events_mutex);
    seen.push_back(Seen{std::move(event), named, other_named});
  });
  ASSERT_TRUE(store->flush().has_value());
  posix::set_sync_observer(record_sync);

  // The data of the five staged files, none named yet.
  constexpr size_t kStaged = 5;
  ASSERT_GE(seen.size(), kStaged);
  std::vector<std::string> data;
  for (size_t i = 0; i < kStaged; ++i) {
    EXPECT_TRUE(seen[i].event.data_only) << seen[i].event.path;
    EXPECT_FALSE(seen[i].event.target_existed) << seen[i].event.path;
    EXPECT_FALSE(seen[i].named);
    EXPECT_FALSE(seen[i].other_named);
    data.push_back(seen[i].event.path.substr(0, seen[i].event.path.find(".tmp-")));
  }
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, (std::vector{file("manifests/index/i1").path, file("manifests/m0").path, file("manifests/m1").path,
                               file("o/deep/two").path, file("o/one").path}));
  // Then the directories: the others' all while the Manifest's name is absent
  // and the unhinted object's present.
  std::set<std::string> before;
  std::set<std::string> after;
  for (size_t i = kStaged; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].event.data_only) << seen[i].event.path;
    EXPECT_TRUE(seen[i].other_named) << seen[i].event.path;
    if (seen[i].named) {
      after.insert(seen[i].event.path);
    } else {
      EXPECT_TRUE(after.empty()) << seen[i].event.path << " synced after the Manifest's name appeared";
      before.insert(seen[i].event.path);
    }
  }
  EXPECT_EQ(before, (std::set{dir("").path, dir("manifests").path, dir("manifests/index").path, dir("o").path,
                              dir("o/deep").path, dir("p").path}));
  EXPECT_EQ(after, (std::set{dir("manifests").path}));
  EXPECT_EQ(store->staged_count(), 0u);
  EXPECT_EQ(read_file(at("manifests/m1")), "M");
  EXPECT_EQ(read_file(at("o/deep/two")), "o/deep/two");
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_TRUE(take().empty());
}

// Where another staged object cannot be named, a staged Manifest is not
// named either; a later flush names both, in order.
TEST_F(FsDurabilityProtocol, StagedManifestStaysUnnamedWhileAnotherNameFails) {
  const auto staged = PutPrecondition::create_only_staged();
  auto last = staged;
  last.name_last = true;
  ASSERT_TRUE(store->put("manifests/m1", bytes_of("M"), last).value().is_written());
  ASSERT_TRUE(store->put("o/one", bytes_of("1"), staged).value().is_written());
  test::ImmutableDir refusing(at("o"));
  if (!refusing.active()) GTEST_SKIP() << "no immutable directories here";
  const auto flushed = store->flush();
  refusing.release();
  ASSERT_FALSE(refusing.active());
  ASSERT_FALSE(flushed.has_value());
  EXPECT_TRUE(flushed.error().display().starts_with("backend error: link \"o/one\": ")) << flushed.error().display();
  EXPECT_FALSE(fsys::exists(at("o/one")));
  EXPECT_FALSE(fsys::exists(at("manifests/m1"))) << "named before the object it names";
  EXPECT_EQ(store->staged_count(), 2u);
  EXPECT_EQ(store->get("manifests/m1", std::nullopt).value().bytes.as_string_view(), "M");

  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(store->staged_count(), 0u);
  EXPECT_EQ(read_file(at("o/one")), "1");
  EXPECT_EQ(read_file(at("manifests/m1")), "M");
}

// A staged file that vanished before the barrier cannot be vouched for: the
// flush fails, and so does every later flush and staged put of this
// connector; nothing staged gets its name. A fresh connector works.
TEST_F(FsDurabilityProtocol, LostStagedDataFailsEveryLaterFlush) {
  const auto staged = PutPrecondition::create_only_staged();
  put_plain("refs/r", "x");
  ASSERT_TRUE(store->put("l/a", bytes_of("a"), staged).value().is_written());
  ASSERT_TRUE(store->put("l/b", bytes_of("b"), staged).value().is_written());
  for (const auto& e : fsys::directory_iterator(at("l"))) {
    if (e.path().filename().string().starts_with("a.tmp-")) fsys::remove(e.path());
  }
  EXPECT_FALSE(store->flush().has_value());
  EXPECT_FALSE(store->flush().has_value());
  EXPECT_FALSE(store->put("l/c", bytes_of("c"), staged).has_value());
  EXPECT_FALSE(store->put("refs/r", bytes_of("r"), PutPrecondition::matching(ETag{tag_of("x")})).has_value());
  EXPECT_EQ(read_file(at("refs/r")), "x");
  EXPECT_FALSE(fsys::exists(at("l/a")));
  EXPECT_FALSE(fsys::exists(at("l/b")));

  auto fresh = FsConnector::open_root(root).value();
  ASSERT_TRUE(fresh->put("l/a", bytes_of("a"), staged).value().is_written());
  ASSERT_TRUE(fresh->flush().has_value());
  EXPECT_EQ(read_file(at("l/a")), "a");
}

// A flush opens each directory once and shares the parents: a directory
// replaced by a link after puts is gone to the flush, with all below it.
// Staged objects there fail the flush (their data cannot be vouched for);
// present objects and names there are skipped; nothing is synced or named
// through the link.
TEST_F(FsDurabilityProtocol, FlushNeverSyncsOrNamesThroughALink) {
  const auto staged = PutPrecondition::create_only_staged();
  const std::string moved = base + "/moved";
  auto replace_by_link = [&](const std::string& dir) {
    fsys::rename(at(dir), moved);
    ASSERT_EQ(::symlink(moved.c_str(), at(dir).c_str()), 0);
  };
  auto nothing_under_moved = [&](const std::vector<SyncEvent>& events) {
    for (const SyncEvent& e : events) EXPECT_FALSE(e.path.starts_with(fsys::canonical(moved).string())) << e.path;
  };

  // Present and pending only: skipped, and the flush passes.
  ASSERT_TRUE(store->put("p/q/w", bytes_of("w"), PutPrecondition::create_only()).value().is_written());
  EXPECT_EQ(store->put("p/q/w", bytes_of("w"), staged).value(), PutOutcome::already_exists());
  replace_by_link("p");
  take();
  ASSERT_TRUE(store->flush().has_value());
  std::vector<SyncEvent> events = take();
  nothing_under_moved(events);
  EXPECT_EQ(events, (std::vector{dir("")}));
  ::unlink(at("p").c_str());
  fsys::remove_all(moved);

  // Staged objects below the link: the flush fails and names nothing.
  ASSERT_TRUE(store->put("m/a/x", bytes_of("x"), staged).value().is_written());
  ASSERT_TRUE(store->put("m/b/y", bytes_of("y"), staged).value().is_written());
  ASSERT_TRUE(store->put("n/z", bytes_of("z"), staged).value().is_written());
  replace_by_link("m");
  take();
  EXPECT_EQ(error_text(store->flush()),
            "backend error: a data sync of an earlier flush failed (the directory of staged object \"m/a/x\" is "
            "gone); objects staged before it may be lost, so this connector stages and flushes no more: open the "
            "store again");
  nothing_under_moved(take());
  EXPECT_FALSE(fsys::exists(moved + "/a/x"));
  EXPECT_FALSE(fsys::exists(moved + "/b/y"));
  EXPECT_FALSE(fsys::exists(at("n/z")));
}

// A flush syncs each directory through the descriptor it gave the names
// in: a directory replaced by a link while the flush runs is synced where
// the names went, never through the link.
TEST_F(FsDurabilityProtocol, FlushSyncsTheDirectoriesItNamedIn) {
  const std::string moved = base + "/moved";
  const std::string elsewhere = base + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
  static std::function<void()> plant;
  plant = [&] {
    fsys::rename(at("q"), moved);
    fsys::create_directory_symlink(elsewhere, at("q"));
  };
  posix::set_sync_observer([](int fd, bool data_only) {
    record_sync(fd, data_only);
    if (data_only && plant) std::exchange(plant, nullptr)();
  });
  const auto staged = PutPrecondition::create_only_staged();
  ASSERT_TRUE(store->put("q/x", bytes_of("x"), staged).value().is_written());
  ASSERT_TRUE(store->put("q/y", bytes_of("y"), staged).value().is_written());
  ASSERT_TRUE(store->flush().has_value());
  posix::set_sync_observer(record_sync);

  std::vector<std::string> dirs;
  for (const SyncEvent& e : take()) {
    if (!e.data_only) dirs.push_back(e.path);
  }
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{fsys::canonical(moved).string(), canonical}));
  EXPECT_EQ(read_file(moved + "/x"), "x");
  EXPECT_EQ(read_file(moved + "/y"), "y");
  EXPECT_TRUE(fsys::is_empty(elsewhere));
}

// A barrier syncs on the calling thread alone only while the syncs before
// it did not wait: after a barrier whose data syncs waited, the next one
// overlaps them again.
TEST_F(FsDurabilityProtocol, BarrierAfterWaitingSyncsOverlapsThem) {
  static std::atomic<bool> slow{false};
  static std::atomic<int> running{0};
  static std::atomic<int> most{0};
  posix::set_sync_observer([](int, bool data_only) {
    if (!data_only || !slow.load()) return;
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
  });
  Runtime rt(2);
  auto stage_and_flush = [&](const std::string& tag) {
    for (int i = 0; i < 4; ++i) {
      const std::string path = "b/" + tag + std::to_string(i);
      ASSERT_TRUE(store->put(path, bytes_of(path), PutPrecondition::create_only_staged()).has_value()) << path;
    }
    ASSERT_TRUE(rt.block_on([&] { return store->flush(); }).has_value()) << tag;
  };
  stage_and_flush("quick");
  slow = true;
  stage_and_flush("waited");
  most = 0;
  stage_and_flush("again");
  slow = false;
  EXPECT_GE(most.load(), 2) << "the syncs after waiting ones ran one at a time";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_file(at("b/again" + std::to_string(i))), "b/again" + std::to_string(i));
}

// ---- several processes ------------------------------------------------------------------

// Runs `body` in a forked child that exits with its result; never returns in
// the child.
pid_t fork_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(FsMultiProcess, CreateOnlyRaceHasOneWinner) {
  constexpr int kChildren = 2;
  constexpr int kPaths = 40;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int c = 0; c < kChildren; ++c) {
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    pid_t pid = fork_child([&, c] {
      ::close(start[1]);
      ::close(results[0]);
      auto mine = FsConnector::open_root(root);
      if (!mine) return 2;
      char go;
      if (::read(start[0], &go, 1) != 0) return 3;  // wait for the start
      std::string outcomes;
      for (int i = 0; i < kPaths; ++i) {
        std::string body = "child " + std::to_string(c) + " path " + std::to_string(i);
        auto r = (*mine)->put("race/obj-" + std::to_string(i), bytes_of(body), PutPrecondition::create_only());
        outcomes += !r ? 'E' : r->is_written() ? 'W' : r->kind() == PutOutcome::Kind::AlreadyExists ? 'A' : 'C';
      }
      return ::write(results[1], outcomes.data(), outcomes.size()) == kPaths ? 0 : 4;
    });
    ASSERT_GT(pid, 0);
    ::close(results[1]);
    children.emplace_back(pid, results[0]);
  }
  ::close(start[0]);
  ::close(start[1]);  // go

  std::vector<std::string> outcomes;
  for (auto [pid, fd] : children) {
    std::string got(kPaths, '?');
    EXPECT_EQ(::read(fd, got.data(), got.size()), kPaths);
    ::close(fd);
    EXPECT_EQ(wait_child(pid), 0);
    outcomes.push_back(got);
  }
  for (int i = 0; i < kPaths; ++i) {
    int winner = -1;
    for (int c = 0; c < kChildren; ++c) {
      char o = outcomes[c][i];
      EXPECT_TRUE(o == 'W' || o == 'A') << "child " << c << " path " << i << ": " << o;
      if (o == 'W') {
        EXPECT_EQ(winner, -1) << "two winners for path " << i;
        winner = c;
      }
    }
    ASSERT_NE(winner, -1) << "no winner for path " << i;
    EXPECT_EQ(read_file(at("race/obj-" + std::to_string(i))),
              "child " + std::to_string(winner) + " path " + std::to_string(i));
  }
  // Nothing but the objects: no temporary file is left.
  size_t files = 0;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, static_cast<size_t>(kPaths));
}

TEST_F(FsMultiProcess, CompareAndSwapLosesNoUpdate) {
  constexpr int kChildren = 2;
  constexpr int kIncrements = 25;
  put_plain("refs/counter", "0");
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork_child([&] {
      ::close(start[1]);
      auto mine = FsConnector::open_root(root);
      if (!mine) return 2;
      char go;
      if (::read(start[0], &go, 1) != 0) return 3;
      for (int done = 0; done < kIncrements;) {
        auto current = (*mine)->get("refs/counter", std::nullopt);
        if (!current) return 4;
        int value = std::stoi(std::string(current->bytes.as_string_view()));
        auto r = (*mine)->put("refs/counter", bytes_of(std::to_string(value + 1)),
                              PutPrecondition::matching(*current->etag));
        if (!r) return 5;
        if (r->is_written()) ++done;
      }
      return 0;
    });
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : children) EXPECT_EQ(wait_child(pid), 0);
  EXPECT_EQ(read_file(at("refs/counter")), std::to_string(kChildren * kIncrements));
}

// ---- killed mid-barrier ------------------------------------------------------------------

std::atomic<int> g_kill_countdown{0};

// Kills this process at the sync the countdown reaches, after it succeeded.
void kill_at_countdown(int, bool) {
  if (g_kill_countdown.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

// A writer stages a commit's objects and its Manifest, flushes and moves its
// Ref by compare-and-swap, and is killed at each of its syncs in turn.
// Killed while the data is being synced, it has named nothing; later, the
// objects' names are all there, and the Manifest's only beside all of them;
// the Ref names the new state only once all of it is named. Leftovers are
// temporary files only, and the same commit run again succeeds and names
// every object.
TEST_F(FsMultiProcess, KilledAtEachSyncOfACommitLeavesAWholeState) {
  std::vector<std::pair<std::string, std::string>> objects;
  for (int i = 0; i < 4; ++i) objects.emplace_back("k/a/" + std::to_string(i), "body a" + std::to_string(i));
  for (int i = 0; i < 3; ++i) objects.emplace_back("k/new/" + std::to_string(i), "body n" + std::to_string(i));
  const size_t n = objects.size();
  const std::pair<std::string, std::string> manifest{"manifests/m1", "the manifest"};
  // Returns 0 once the Ref names the new state.
  auto commit = [&](FsConnector& c) {
    for (const auto& [path, body] : objects) {
      auto put = c.put(path, bytes_of(body), PutPrecondition::create_only_staged());
      if (!put || put->kind() == PutOutcome::Kind::CasFailed) return 2;
    }
    auto last = PutPrecondition::create_only_staged();
    last.name_last = true;
    if (!c.put(manifest.first, bytes_of(manifest.second), last)) return 2;
    if (!c.flush()) return 3;
    const std::string current = read_file(at("refs/main"));
    if (current == "v1") return 0;
    auto moved = c.put("refs/main", bytes_of("v1"), PutPrecondition::matching(ETag{tag_of(current)}));
    return moved && moved->is_written() ? 0 : 4;
  };

  int k = 1;
  for (;; ++k) {
    SCOPED_TRACE("killed at sync " + std::to_string(k));
    fsys::remove_all(root);
    ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
    {
      auto setup = FsConnector::open_root(root).value();
      ASSERT_TRUE(setup->put("k/a/old", bytes_of("old"), {}).has_value());
      ASSERT_TRUE(setup->put("refs/main", bytes_of("v0"), {}).has_value());
      ASSERT_TRUE(setup->flush().has_value());
    }
    const pid_t pid = fork_child([&] {
      g_kill_countdown = k;
      posix::set_sync_observer(kill_at_countdown);
      auto mine = FsConnector::open_root(root);
      return mine ? commit(**mine) : 5;
    });
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) { ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status; }

    size_t named = 0;
    for (const auto& [path, body] : objects) {
      if (!fsys::exists(at(path))) continue;
      ++named;
      EXPECT_EQ(read_file(at(path)), body) << path;
    }
    const bool manifest_named = fsys::exists(at(manifest.first));
    if (manifest_named) {
      EXPECT_EQ(named, n) << "the Manifest is named before its objects";
      EXPECT_EQ(read_file(at(manifest.first)), manifest.second);
    }
    const std::string ref = read_file(at("refs/main"));
    EXPECT_TRUE(ref == "v0" || ref == "v1") << ref;
    if (ref == "v1") {
      EXPECT_EQ(named, n) << "the Ref names objects without names";
      EXPECT_TRUE(manifest_named) << "the Ref names a Manifest without a name";
    }
    // The child syncs one file at a time: the first n + 1 syncs are the data.
    if (killed && static_cast<size_t>(k) <= n + 1) {
      EXPECT_EQ(named, 0u) << "a name appeared before the barrier ended";
      EXPECT_FALSE(manifest_named);
    }
    if (killed && static_cast<size_t>(k) > n + 1) {
      EXPECT_EQ(named, n);
    }
    for (const auto& e : fsys::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path().string().find(FsConnector::kLockDirName) != std::string::npos) continue;
      const std::string rel = fsys::relative(e.path(), root).string();
      const bool known = rel == "refs/main" || rel == "k/a/old" || rel == manifest.first ||
                         std::ranges::any_of(objects, [&](const auto& o) { return o.first == rel; });
      EXPECT_TRUE(known || FsConnector::temp_file_etag(rel)) << rel;
    }

    auto again = FsConnector::open_root(root).value();
    EXPECT_EQ(commit(*again), 0);
    for (const auto& [path, body] : objects) EXPECT_EQ(read_file(at(path)), body) << path;
    EXPECT_EQ(read_file(at(manifest.first)), manifest.second);
    EXPECT_EQ(read_file(at("refs/main")), "v1");
    if (!killed) break;
  }
  // The data of each object and the Manifest, the objects' directories, the
  // Manifest's, the Ref's data and directory.
  EXPECT_GE(static_cast<size_t>(k), n + 1 + 5);
}

}  // namespace fs_test
}  // namespace kelvora
