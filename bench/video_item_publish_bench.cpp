// The VideoItem writer and lookup against plain peers, in one process:
//   publish_100x1MiB: one item of 100 Fragments of 1 MiB published into a
//     fresh dataset on a local-directory store on a disk directory, against
//     writing the same Fragments as files (BLAKE3 of each, write, fdatasync,
//     8 at once as the publish writes them) and fsyncing their directory.
//   publish_1000_items_10x4KiB_packed: 1,000 items of 10 Fragments of 4 KiB,
//     fragment_pack_bytes 64 KiB, one publish each, against the same peer
//     writing each item's Fragments in turn.
//   publish_1000_items_packed_order_floor: that peer again, with the steps
//     a publish must take after each item's objects, each durable before the
//     next starts: a Manifest file and its directory, then a Ref written
//     through a synced temporary renamed over it, and the Ref's directory.
//     Peer time over this time is the most the packed row can reach while
//     it publishes in that order (no target of its own).
//   publish_1000_items_packed_track_floor: the order floor plus the
//     Track with its inline indexes grown by the item, encoded, hashed
//     and written create-only through a local-directory store beside the
//     item's Fragments, durable before the Manifest (no target).
//   publish_1000_items_packed_format_floor: every object a packed publish
//     writes and nothing else, of the same sizes and under the same keys:
//     per item the FragmentPack (40,960 bytes) and its Bao outboard
//     (2,504), the init segment (present after the first item, so only
//     refreshed), the VideoItem (670), the Track as the track floor grows
//     it, and the Manifest (685), staged create-only through a
//     local-directory store in the publish's order, the Manifest named
//     last; one flush; then the Ref as in the order floor. None of the
//     publish's planning, encoding or hashing but the Track's. Peer time
//     over this time bounds what the packed row can reach given the format
//     (no target of its own).
//   video_item_at_100k: video_item_at of a random anchor among 100,000
//     items (paged indexes, warm cache, memory store), against SQLite's
//     last row with t_start <= anchor on an indexed start column, checked
//     against its end.
// Scratch data lives under $KELVORA_BENCH_DIR (default /var/tmp).
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "connector/bao.h"
#include "connector/fs.h"
#include "connector/memory.h"
#include "connector/verified_range.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/kinds/item/video_item_media.h"
#include "dataset/kinds/item/video_item_read.h"
#include "dataset/kinds/media/fragment_key.h"
#include "dataset/layer/publish.h"
#include "dataset/pager/video_item.h"
#include "dataset/video_item/write.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "init_segment.h"
#include "protocol/lineage/registry_patch.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

namespace fsys = std::filesystem;
using namespace kelvora;

constexpr std::string_view kPrefix = "kelvora-video-item-publish";
constexpr std::array<uint8_t, 16> kNonce = {20, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint64_t kSecond = 1'000'000'000;

Runtime& runtime() {
  static Runtime* rt = new Runtime(4);
  return *rt;
}

Schema clips_schema() {
  Schema s;
  if (!s.add_field({"clips", false, FieldKind::VideoItem{"h264"}})) std::abort();
  return s;
}

// The Fragments of item `item`: `count` of `size` bytes, 1 s each.
std::vector<std::vector<uint8_t>> fragment_bytes(uint64_t item, size_t count, size_t size) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < count; ++i) out.push_back(bench::random_bytes(size, item * 1000 + i + 1));
  return out;
}

ItemKey item_key_of(uint64_t item) {
  const std::string key = "item-" + std::to_string(item);
  return ItemKey(key.begin(), key.end());
}

// Items of `duration` one second apart.
uint64_t item_start(uint64_t item, uint64_t duration) { return item * (duration + kSecond); }

VideoItemPublishRequest request_of(uint64_t item, const std::vector<std::vector<uint8_t>>& fragments,
                                   uint64_t pack_bytes) {
  VideoItemPublishRequest r;
  r.field = "clips";
  r.item_key = item_key_of(item);
  r.duration = fragments.size() * kSecond;
  r.t_start = item_start(item, r.duration);
  r.init = Bytes(bench::init_segment());
  for (size_t i = 0; i < fragments.size(); ++i) {
    r.fragments.push_back(PreparedFragment{Bytes::copy_from(ByteView(fragments[i])), i * kSecond, (i + 1) * kSecond});
  }
  r.fragment_pack_bytes = pack_bytes;
  return r;
}

// --- Publishing on a disk ----------------------------------------------------

struct PublishShape {
  size_t items;
  size_t fragments;
  size_t size;
  uint64_t pack_bytes;
};

// The Fragments of every item of `shape`.
std::vector<std::vector<std::vector<uint8_t>>> media_of(const PublishShape& shape) {
  std::vector<std::vector<std::vector<uint8_t>>> media;
  for (size_t i = 0; i < shape.items; ++i) media.push_back(fragment_bytes(i, shape.fragments, shape.size));
  return media;
}

void publish_ours(benchmark::State& state, const PublishShape& shape) {
  const std::vector<std::vector<std::vector<uint8_t>>> media = media_of(shape);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = bench::run_dir(kPrefix, "ours");
    auto store = std::make_shared<bench::InFlightConnector>(FsConnector::open_root(root).value());
    auto ds = Dataset::create("bench", clips_schema(), store, kNonce, Publisher::core_package());
    if (!ds) {
      state.SkipWithError(ds.error().display().c_str());
      return;
    }
    std::vector<VideoItemPublishRequest> requests;
    for (size_t i = 0; i < shape.items; ++i) requests.push_back(request_of(i, media[i], shape.pack_bytes));
    state.ResumeTiming();
    for (VideoItemPublishRequest& r : requests) {
      auto out = runtime().block_on([&] { return video_item_write::publish_prepared_video_item(**ds, std::move(r)); });
      if (!out) {
        state.SkipWithError(out.error().display().c_str());
        return;
      }
    }
    state.PauseTiming();
    state.counters["peak_puts_in_flight"] = static_cast<double>(store->peak());
    ds->reset();
    fsys::remove_all(root);
    state.ResumeTiming();
  }
}

bool write_synced(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  blake3_hasher_finalize(&h, digest.data(), digest.size());
  benchmark::DoNotOptimize(digest.data());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

bool sync_dir(const std::string& path) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool ok = dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return ok;
}

bool ref_step(const std::string& root) {
  static const std::vector<uint8_t> ref = bench::random_bytes(34, 8);
  const std::string temp = root + "/refs/bench.tmp";
  return write_synced(temp, ref) && ::rename(temp.c_str(), (root + "/refs/bench").c_str()) == 0 &&
         sync_dir(root + "/refs");
}

// After an item's Fragments, what a publish must make durable in turn
// before the next step may start: a Manifest-sized file and its directory,
// then a Ref-sized temporary renamed over the Ref and the Ref's directory.
bool manifest_then_ref(const std::string& root, size_t item) {
  static const std::vector<uint8_t> manifest = bench::random_bytes(4096, 7);
  return write_synced(root + "/manifests/" + std::to_string(item), manifest) && sync_dir(root + "/manifests") &&
         ref_step(root);
}

// A Manifest of this benchmark's publishes: its size in bytes (every
// publish after the first rebinds one Track with no registry change).
constexpr size_t kManifestBytes = 685;

// The objects besides the Track that a packed publish of item `item` writes
// through the store, made before the timed run: the item's FragmentPack
// (joined) and its outboard, the init segment, the VideoItem naming the
// pack, and random bytes of a Manifest's size.
struct ItemObjects {
  std::string pack_path;
  Bytes pack;
  Multihash pack_address;
  Bytes outboard;
  std::string init_path;
  Bytes init;
  Bytes item;
  Bytes manifest;
};

ItemObjects item_objects(uint64_t item, const std::vector<std::vector<uint8_t>>& fragments, uint64_t pack_bytes) {
  const VideoItemPublishRequest request = request_of(item, fragments, pack_bytes);
  std::vector<PreparedFragment> prepared = request.fragments;
  const FragmentPlan plan = video_item_write::pack_fragments(std::move(prepared), pack_bytes);
  if (plan.objects.size() != 1) std::abort();
  std::vector<uint8_t> joined;
  for (const Bytes& member : plan.objects.front().members) joined.insert(joined.end(), member.begin(), member.end());
  const VideoItemModality modality = video_item_media::check_modality_codec("h264").value();
  const Multihash timeline = Multihash::hash_bytes(ByteView());
  const Multihash init = Multihash::hash_bytes(request.init);
  const VideoItem object{modality.tag_text, request.duration, init, plan.entries};
  const Multihash& address = plan.objects.front().address;
  Bytes outboard = bao::encode_outboard(ByteView(joined)).outboard;
  return ItemObjects{cmaf::fragment_key(timeline, modality.tag, request.t_start, address).to_path(),
                     Bytes(std::move(joined)),
                     address,
                     std::move(outboard),
                     ObjectKey::init(timeline, modality.tag, init).to_path(),
                     request.init,
                     Bytes(object.encode().value()),
                     Bytes(bench::random_bytes(kManifestBytes, item + 1))};
}

// The Track a publish writes after each item while its indexes are inline:
// both lists grown by the item (keys and times as the publish gives them,
// an address of the same length), encoded, hashed and put create-only
// through a local-directory store; for the format floor, staged with every
// other object of the item in the order a publish puts them.
class StoreWrites {
 public:
  explicit StoreWrites(const std::string& root)
      : store_(FsConnector::open_root(root).value()),
        modality_(video_item_media::check_modality_codec("h264").value()),
        track_{modality_.tag_text,
               Multihash::hash_bytes(ByteView()),
               0,
               1,
               std::vector<VideoItemEntry>{},
               std::vector<VideoItemKeyEntry>{}} {}

  // The Track alone, then a flush.
  bool write_track(uint64_t item, uint64_t duration) { return stage_track(item, duration) && flush(); }

  // The pack and its outboard, the init segment (present after the first
  // item), the VideoItem, the Track and the Manifest (named last), staged
  // for the next flush.
  bool stage_item(const ItemObjects& objects, uint64_t item, uint64_t duration) {
    const auto staged = PutPrecondition::create_only_staged();
    auto manifest = staged;
    manifest.name_last = true;
    return put(objects.pack_path, objects.pack, staged) &&
           put(verified_range::outboard_path(objects.pack_address), objects.outboard, staged) &&
           put(objects.init_path, objects.init, staged) &&
           put(ObjectKey::video_item(track_.timeline, modality_.tag, Multihash::hash_bytes(objects.item)).to_path(),
               objects.item, staged) &&
           stage_track(item, duration) &&
           put(ObjectKey::manifest(Multihash::hash_bytes(objects.manifest)).to_path(), objects.manifest, manifest);
  }

  bool flush() { return store_->flush().has_value(); }

 private:
  bool put(const std::string& path, Bytes bytes, const PutPrecondition& precondition) {
    return store_->put(path, std::move(bytes), precondition).has_value();
  }

  bool stage_track(uint64_t item, uint64_t duration) {
    auto& times = std::get<std::vector<VideoItemEntry>>(track_.time_index);
    auto& keys = std::get<std::vector<VideoItemKeyEntry>>(track_.key_index);
    const uint8_t seed[] = {static_cast<uint8_t>(item), static_cast<uint8_t>(item >> 8)};
    const VideoItemEntry entry{item_key_of(item), item_start(item, duration), duration,
                               Multihash::hash_bytes(ByteView(seed, sizeof seed))};
    times.push_back(entry);
    const auto at = std::upper_bound(
        keys.begin(), keys.end(), entry.item_key,
        [](const ItemKey& k, const VideoItemKeyEntry& e) { return video_item::key_less(k, e.item_key); });
    keys.insert(at, VideoItemKeyEntry{entry.item_key, entry.t_start, entry.duration, entry.item_address});
    track_.t_min = times.front().t_start;
    track_.t_max = entry.t_start + duration;
    auto encoded = Track::encode_keyed(track_, TrackKind::Continuous, ObjectKind::VideoItem);
    if (!encoded) return false;
    Bytes bytes(std::move(*encoded));
    const ObjectKey key = ObjectKey::track(track_.timeline, modality_.tag, Multihash::hash_bytes(bytes));
    return put(key.to_path(), std::move(bytes), PutPrecondition::create_only_staged());
  }

  ConnectorHandle store_;
  VideoItemModality modality_;
  KeyedTrack track_;
};

enum class PeerSteps { Files, Ordered, OrderedTrack, OrderedFormat };

// One item of the peer: its Fragments as files, 8 at once, and the
// directory synced; with `store`, one more task among the Fragments' puts
// the Track and flushes it. Then the Manifest and the Ref.
bool peer_item(const std::string& root, const PublishShape& shape, PeerSteps steps, size_t item,
               const std::vector<std::vector<uint8_t>>& media, StoreWrites* store) {
  const uint64_t duration = shape.fragments * kSecond;
  std::vector<size_t> indexes(shape.fragments + (store != nullptr ? 1 : 0));
  for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  std::atomic<bool> ok{true};
  for_each_concurrent(indexes, video_item_write::kPayloadPutsInFlight, [&](size_t i) {
    if (i == shape.fragments) {
      if (!store->write_track(item, duration)) ok = false;
      return;
    }
    const std::string path = root + "/" + std::to_string(item) + "-" + std::to_string(i);
    if (!write_synced(path, media[i])) ok = false;
  });
  if (!ok || !sync_dir(root)) return false;
  return steps == PeerSteps::Files || manifest_then_ref(root, item);
}

// One item of the format floor: every object the publish writes, staged
// through the store in its order, one flush, then the Ref.
bool format_item(const std::string& root, const PublishShape& shape, size_t item, const ItemObjects& objects,
                 StoreWrites& store) {
  return store.stage_item(objects, item, shape.fragments * kSecond) && store.flush() && ref_step(root);
}

// `steps` adds the Manifest and Ref steps after each item, and the objects
// written through a store beside each item's Fragments.
void publish_peer(benchmark::State& state, const PublishShape& shape, PeerSteps steps = PeerSteps::Files) {
  const std::vector<std::vector<std::vector<uint8_t>>> media = media_of(shape);
  std::vector<ItemObjects> objects;
  if (steps == PeerSteps::OrderedFormat) {
    for (size_t i = 0; i < shape.items; ++i) objects.push_back(item_objects(i, media[i], shape.pack_bytes));
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = bench::run_dir(kPrefix, "peer");
    if (steps != PeerSteps::Files) {
      fsys::create_directories(root + "/manifests");
      fsys::create_directories(root + "/refs");
    }
    std::optional<StoreWrites> store;
    if (steps == PeerSteps::OrderedTrack || steps == PeerSteps::OrderedFormat) {
      fsys::create_directories(root + "/store");
      store.emplace(root + "/store");
    }
    state.ResumeTiming();
    bool ok = true;
    runtime().block_on([&] {
      for (size_t item = 0; item < shape.items && ok; ++item) {
        ok = steps == PeerSteps::OrderedFormat
                 ? format_item(root, shape, item, objects[item], *store)
                 : peer_item(root, shape, steps, item, media[item], store ? &*store : nullptr);
      }
    });
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("plain write or sync failed");
      return;
    }
    fsys::remove_all(root);
    state.ResumeTiming();
  }
}

// One run of a whole publish sequence, in wall time.
void once(benchmark::internal::Benchmark* b) { b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond); }

const PublishShape kLarge{1, 100, 1 << 20, 0};
const PublishShape kSmall{bench::sized<size_t>(1000, 100), 10, 4096, 64 << 10};

void BM_LargeOurs(benchmark::State& state) { publish_ours(state, kLarge); }
void BM_LargePeer(benchmark::State& state) { publish_peer(state, kLarge); }
void BM_SmallOurs(benchmark::State& state) { publish_ours(state, kSmall); }
void BM_SmallPeer(benchmark::State& state) { publish_peer(state, kSmall); }
void BM_SmallOrdered(benchmark::State& state) { publish_peer(state, kSmall, PeerSteps::Ordered); }
void BM_SmallTrack(benchmark::State& state) { publish_peer(state, kSmall, PeerSteps::OrderedTrack); }
void BM_SmallFormat(benchmark::State& state) { publish_peer(state, kSmall, PeerSteps::OrderedFormat); }

BENCHMARK(BM_LargeOurs)
    ->Name("publish_100x1MiB vs fsync'd files + BLAKE3 (target >= 0.67x)/kelvora")
    ->Iterations(bench::sized(5, 1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargePeer)
    ->Name("publish_100x1MiB vs fsync'd files + BLAKE3 (target >= 0.67x)/peer")
    ->Iterations(bench::sized(5, 1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// What the format's own writes leave of the peer's time. On tmpfs, where
// the peer's syncs cost nothing, every publish rewriting its growing inline
// Track (45 KB on average over 1,000 items) bounds this row far below 0.5x:
// the track floor ran at 0.30x there (582 ms against 180 ms). Quick mode
// (100 items on tmpfs) keeps some of that: the format floor at 0.38-0.64x
// and this row at 0.27-0.39x. The row's setting is the full size on disk:
// in two runs there (load average 2-7) it ran at 0.575x and 0.558x, the
// format floor at 0.825x and 0.805x.
BENCHMARK(BM_SmallOurs)
    ->Name("publish_1000_items_10x4KiB_packed vs fsync'd files + BLAKE3 (target >= 0.5x)/kelvora")
    ->Apply(once);
BENCHMARK(BM_SmallPeer)
    ->Name("publish_1000_items_10x4KiB_packed vs fsync'd files + BLAKE3 (target >= 0.5x)/peer")
    ->Apply(once);
// The peer's writes with the Manifest and Ref steps after each item: the
// least the publish order allows, against the peer alone.
BENCHMARK(BM_SmallOrdered)
    ->Name("publish_1000_items_packed_order_floor vs fsync'd files + BLAKE3/kelvora")
    ->Apply(once);
BENCHMARK(BM_SmallPeer)->Name("publish_1000_items_packed_order_floor vs fsync'd files + BLAKE3/peer")->Apply(once);
// The order floor with the inline Track each publish must write: what the
// format's own writes leave of the peer's time.
BENCHMARK(BM_SmallTrack)->Name("publish_1000_items_packed_track_floor vs fsync'd files + BLAKE3/kelvora")->Apply(once);
BENCHMARK(BM_SmallPeer)->Name("publish_1000_items_packed_track_floor vs fsync'd files + BLAKE3/peer")->Apply(once);
// Every object a publish writes and nothing else, through the same store
// in the publish's order and rounds: the most the format leaves this row.
BENCHMARK(BM_SmallFormat)
    ->Name("publish_1000_items_packed_format_floor vs fsync'd files + BLAKE3/kelvora")
    ->Apply(once);
BENCHMARK(BM_SmallPeer)->Name("publish_1000_items_packed_format_floor vs fsync'd files + BLAKE3/peer")->Apply(once);

// --- Lookup by time among many items --------------------------------------------

constexpr uint64_t kItemSpan = 20;
constexpr uint64_t kItemDuration = 10;

uint64_t lookup_items() { return bench::sized<uint64_t>(100'000, 10'000); }

ItemKey numbered_key(uint64_t n) {
  const std::string text = "clip-" + std::to_string(1'000'000 + n);
  return ItemKey(text.begin(), text.end());
}

// A dataset on a memory store whose "clips" Track holds lookup_items()
// items at [20n, 20n + 10), behind paged time and key indexes.
struct LookupFixture {
  std::unique_ptr<Dataset> ds;
  sqlite3* db = nullptr;
  sqlite3_stmt* at = nullptr;

  LookupFixture() {
    ConnectorHandle store = MemoryConnector::create();
    ds = std::move(Dataset::create("bench", clips_schema(), store, kNonce, Publisher::core_package()).value());
    const Multihash timeline = ds->view()->timeline;
    const std::string modality = ds->view()->field_tracks.at("clips").modality.text();
    const ModalityTag tag = ModalityTag::parse(modality).value();
    const auto put = [&](const ObjectKey& key, const std::vector<uint8_t>& bytes) {
      if (!store->put(key.to_path(), Bytes::copy_from(ByteView(bytes)), PutPrecondition::none())) std::abort();
    };
    const std::vector<uint8_t> init = bench::init_segment();
    const VideoItem object{modality, kItemDuration, Multihash::hash_bytes(init), std::vector<FragmentEntry>{}};
    const std::vector<uint8_t> item_bytes = object.encode().value();
    const Multihash item = Multihash::hash_bytes(item_bytes);
    put(ObjectKey::video_item(timeline, tag, item), item_bytes);

    std::vector<VideoItemEntry> times;
    std::vector<VideoItemKeyEntry> keys;
    for (uint64_t n = 0; n < lookup_items(); ++n) {
      times.push_back(VideoItemEntry{numbered_key(n), n * kItemSpan, kItemDuration, item});
      keys.push_back(VideoItemKeyEntry{numbered_key(n), n * kItemSpan, kItemDuration, item});
    }
    auto time_index = pager::build_video_item_time_index(modality, 0, times, 256).value();
    auto key_index = pager::build_video_item_key_index(keys, 0, 256).value();
    for (const pager::PageBody& p : time_index.pages)
      put(ObjectKey::track_index_page(timeline, tag, p.address), p.bytes);
    for (const pager::PageBody& p : key_index.pages) {
      put(ObjectKey::video_item_key_index(timeline, tag, p.address), p.bytes);
    }
    const KeyedTrack track{modality,
                           timeline,
                           0,
                           (lookup_items() - 1) * kItemSpan + kItemDuration,
                           std::move(time_index.index),
                           std::move(key_index.index)};
    const std::vector<uint8_t> track_bytes =
        Track::encode_keyed(track, TrackKind::Continuous, ObjectKind::VideoItem).value();
    const Multihash address = Multihash::hash_bytes(track_bytes);
    put(ObjectKey::track(timeline, tag, address), track_bytes);
    const LineageHead head = ds->lineage_head("bench").value();
    WriteQueue queue("bench");
    const layer::GrownTrack grown{
        modality, timeline, ds->view()->field_tracks.at("clips").track, address, {track.t_min, track.t_max}};
    if (!layer::rebind_track(*ds, head, "clips", grown, queue, RegistryPatch::create({}, {}).value(), "bench")) {
      std::abort();
    }

    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE TABLE items (item_key BLOB, t_start INTEGER, duration INTEGER, item_address BLOB, "
                 "init_address BLOB); CREATE INDEX items_start ON items (t_start); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO items VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr);
    const Multihash init_address = Multihash::hash_bytes(init);
    for (const VideoItemEntry& e : times) {
      sqlite3_bind_blob(insert, 1, e.item_key.data(), static_cast<int>(e.item_key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, static_cast<int64_t>(e.t_start));
      sqlite3_bind_int64(insert, 3, static_cast<int64_t>(e.duration));
      sqlite3_bind_blob(insert, 4, e.item_address.as_bytes().data(), Multihash::kLength, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 5, init_address.as_bytes().data(), Multihash::kLength, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT item_key, t_start, duration, item_address, init_address FROM items "
                       "WHERE t_start <= ? ORDER BY t_start DESC LIMIT 1",
                       -1, &at, nullptr);
  }
};

LookupFixture& lookup_fixture() {
  static LookupFixture* f = new LookupFixture();
  return *f;
}

std::vector<uint64_t> anchors() {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<uint64_t> pick(0, lookup_items() * kItemSpan - 1);
  std::vector<uint64_t> out(4096);
  for (uint64_t& a : out) a = pick(rng);
  return out;
}

void BM_AtOurs(benchmark::State& state) {
  LookupFixture& f = lookup_fixture();
  const std::vector<uint64_t> probe = anchors();
  size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    auto found = video_item_read::video_item_at(*f.ds, "clips", probe[i++ % probe.size()]);
    if (!found) {
      state.SkipWithError(found.error().display().c_str());
      return;
    }
    hits += found->has_value();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_AtPeer(benchmark::State& state) {
  LookupFixture& f = lookup_fixture();
  const std::vector<uint64_t> probe = anchors();
  size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    const uint64_t anchor = probe[i++ % probe.size()];
    sqlite3_bind_int64(f.at, 1, static_cast<int64_t>(anchor));
    std::optional<VideoItemRecord> record;
    if (sqlite3_step(f.at) == SQLITE_ROW) {
      const auto start = static_cast<uint64_t>(sqlite3_column_int64(f.at, 1));
      const auto duration = static_cast<uint64_t>(sqlite3_column_int64(f.at, 2));
      if (anchor < start + duration) {
        const auto* key = static_cast<const uint8_t*>(sqlite3_column_blob(f.at, 0));
        const auto* item = static_cast<const uint8_t*>(sqlite3_column_blob(f.at, 3));
        const auto* init = static_cast<const uint8_t*>(sqlite3_column_blob(f.at, 4));
        record = VideoItemRecord{"",
                                 ItemKey(key, key + sqlite3_column_bytes(f.at, 0)),
                                 start,
                                 duration,
                                 Multihash::from_bytes(ByteView(item, Multihash::kLength)).value(),
                                 Multihash::from_bytes(ByteView(init, Multihash::kLength)).value()};
      }
    }
    sqlite3_reset(f.at);
    hits += record.has_value();
    benchmark::DoNotOptimize(record);
  }
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_AtOurs)->Name("video_item_at_100k vs SQLite indexed start lookup (target >= 0.5x)/kelvora");
BENCHMARK(BM_AtPeer)->Name("video_item_at_100k vs SQLite indexed start lookup (target >= 0.5x)/peer");

}  // namespace
