// Writes the MCAP logs the converter's tests read: node write-fixtures.js OUTDIR
// Each log is made by the MCAP writer library; damaged variants are cut or
// patched copies of a sound one.
"use strict";
const fs = require("fs");
const path = require("path");
const { McapWriter } = require("@mcap/core");
const { MessageWriter } = require("@foxglove/rosmsg-serialization");
const zstd = require("@foxglove/wasm-zstd");
const lz4 = require("lz4js");
const protobuf = require("protobufjs");

const outDir = process.argv[2];
if (!outDir) {
  console.error("usage: node write-fixtures.js OUTDIR");
  process.exit(2);
}
fs.mkdirSync(outDir, { recursive: true });

class Sink {
  constructor() { this.parts = []; this.size = 0n; }
  async write(buf) { this.parts.push(Buffer.from(buf)); this.size += BigInt(buf.byteLength); }
  position() { return this.size; }
  bytes() { return Buffer.concat(this.parts); }
}

const text = (s) => new TextEncoder().encode(s);

// The ROS1 log: /chatter (std_msgs/String), /complex (nested definitions).
const COMPLEX_DEF = [
  "Header header",
  "geometry_msgs/Point[] points",
  "float32[3] gains",
  "uint8[] blob",
  "string label",
  "time stamp",
  "=".repeat(80),
  "MSG: std_msgs/Header",
  "uint32 seq",
  "time stamp",
  "string frame_id",
  "=".repeat(80),
  "MSG: geometry_msgs/Point",
  "float64 x",
  "float64 y",
  "float64 z",
  "",
].join("\n");
const complexWriter = new MessageWriter([
  {
    definitions: [
      { type: "std_msgs/Header", name: "header", isComplex: true },
      { type: "geometry_msgs/Point", name: "points", isArray: true, isComplex: true },
      { type: "float32", name: "gains", isArray: true, arrayLength: 3 },
      { type: "uint8", name: "blob", isArray: true },
      { type: "string", name: "label" },
      { type: "time", name: "stamp" },
    ],
  },
  {
    name: "std_msgs/Header",
    definitions: [
      { type: "uint32", name: "seq" },
      { type: "time", name: "stamp" },
      { type: "string", name: "frame_id" },
    ],
  },
  {
    name: "geometry_msgs/Point",
    definitions: [
      { type: "float64", name: "x" },
      { type: "float64", name: "y" },
      { type: "float64", name: "z" },
    ],
  },
]);
const stringWriter = new MessageWriter([{ definitions: [{ type: "string", name: "data" }] }]);

async function ros1Log(options) {
  const sink = new Sink();
  const writer = new McapWriter({ writable: sink, chunkSize: 200, ...options });
  await writer.start({ profile: "ros1", library: "kelvora fixtures" });
  const stringSchema = await writer.registerSchema({ name: "std_msgs/String", encoding: "ros1msg", data: text("string data\n") });
  const complexSchema = await writer.registerSchema({ name: "test_msgs/Complex", encoding: "ros1msg", data: text(COMPLEX_DEF) });
  const chatter = await writer.registerChannel({ topic: "/chatter", schemaId: stringSchema, messageEncoding: "ros1", metadata: new Map() });
  const complex = await writer.registerChannel({ topic: "/complex", schemaId: complexSchema, messageEncoding: "ros1", metadata: new Map([["k", "v"]]) });
  await writer.addAttachment({ name: "notes.txt", logTime: 1n, createTime: 1n, mediaType: "text/plain", data: text("attached") });
  await writer.addMetadata({ name: "run", metadata: new Map([["robot", "r2"]]) });
  for (let i = 0; i < 10; i++) {
    await writer.addMessage({ channelId: chatter, sequence: i, logTime: BigInt(1000 + i), publishTime: BigInt(2000 + i), data: stringWriter.writeMessage({ data: `hello ${i}` }) });
    if (i % 3 === 0) {
      const msg = {
        header: { seq: i, stamp: { sec: 1, nsec: 5 }, frame_id: "map" },
        points: [{ x: 0.5, y: -1, z: 2 }, { x: 0, y: 0, z: 1e300 }],
        gains: [0.1, 1, -2.5],
        blob: new Uint8Array([1, 2, 3, 255]),
        label: `c${i}`,
        stamp: { sec: 2, nsec: 7 },
      };
      await writer.addMessage({ channelId: complex, sequence: i, logTime: BigInt(1500 + i), publishTime: 0n, data: complexWriter.writeMessage(msg) });
    }
  }
  await writer.end();
  return sink.bytes();
}

// Foxglove messages as their published schemas number the fields (proto3:
// zero values are not written).
const foxglove = protobuf.Root.fromJSON({
  nested: {
    foxglove: {
      nested: {
        Timestamp: { fields: { seconds: { type: "int64", id: 1 }, nanos: { type: "int32", id: 2 } } },
        Vector3: { fields: { x: { type: "double", id: 1 }, y: { type: "double", id: 2 }, z: { type: "double", id: 3 } } },
        Quaternion: { fields: { x: { type: "double", id: 1 }, y: { type: "double", id: 2 }, z: { type: "double", id: 3 }, w: { type: "double", id: 4 } } },
        CompressedImage: { fields: { timestamp: { type: "Timestamp", id: 1 }, frame_id: { type: "string", id: 4 }, data: { type: "bytes", id: 2 }, format: { type: "string", id: 3 } } },
        CompressedVideo: { fields: { timestamp: { type: "Timestamp", id: 1 }, frame_id: { type: "string", id: 2 }, data: { type: "bytes", id: 3 }, format: { type: "string", id: 4 } } },
        PointCloud: { fields: { timestamp: { type: "Timestamp", id: 1 }, frame_id: { type: "string", id: 2 }, point_stride: { type: "fixed32", id: 4 }, data: { type: "bytes", id: 6 } } },
        FrameTransform: { fields: { timestamp: { type: "Timestamp", id: 1 }, parent_frame_id: { type: "string", id: 2 }, child_frame_id: { type: "string", id: 3 }, translation: { type: "Vector3", id: 4 }, rotation: { type: "Quaternion", id: 5 } } },
        CameraCalibration: {
          fields: {
            timestamp: { type: "Timestamp", id: 1 }, frame_id: { type: "string", id: 9 }, width: { type: "fixed32", id: 2 }, height: { type: "fixed32", id: 3 },
            distortion_model: { type: "string", id: 4 }, D: { rule: "repeated", type: "double", id: 5 }, K: { rule: "repeated", type: "double", id: 6 },
            R: { rule: "repeated", type: "double", id: 7 }, P: { rule: "repeated", type: "double", id: 8 },
          },
        },
      },
    },
  },
});
const encode = (type, value) => foxglove.lookupType(`foxglove.${type}`).encode(value).finish();

// One channel per Foxglove kind, in channel id order: image, video, point
// cloud, scene update, transform, calibration.
async function protobufLog() {
  const sink = new Sink();
  const writer = new McapWriter({ writable: sink, chunkSize: 1024, compressChunk: (data) => ({ compression: "zstd", compressedData: zstd.compress(data, 3) }) });
  await writer.start({ profile: "", library: "kelvora fixtures" });
  const channel = async (type, topic) => {
    const schemaId = await writer.registerSchema({ name: `foxglove.${type}`, encoding: "protobuf", data: text("descriptor set not read") });
    return writer.registerChannel({ topic, schemaId, messageEncoding: "protobuf", metadata: new Map() });
  };
  const image = await channel("CompressedImage", "/cam/image");
  const video = await channel("CompressedVideo", "/cam/video");
  const cloud = await channel("PointCloud", "/lidar");
  const scene = await channel("SceneUpdate", "/scene");
  const tf = await channel("FrameTransform", "/tf");
  const calib = await channel("CameraCalibration", "/calib");
  const ts = { seconds: 1, nanos: 5 };
  // Each message at its own log time.
  let clock = 10;
  const add = (channelId, _unused, data) => { clock += 1; return writer.addMessage({ channelId, sequence: 0, logTime: BigInt(clock), publishTime: BigInt(clock), data }); };
  await add(image, 10, encode("CompressedImage", { timestamp: ts, frame_id: "cam", data: new Uint8Array([0xff, 0xd8, 0xff, 0xd9]), format: "JPEG" }));
  await add(video, 10, encode("CompressedVideo", { timestamp: ts, frame_id: "cam", data: new Uint8Array([0, 0, 0, 1, 0x67]), format: "h264" }));
  await add(cloud, 10, encode("PointCloud", { timestamp: ts, frame_id: "lidar", point_stride: 16, data: new Uint8Array(32).fill(7) }));
  await add(scene, 10, new Uint8Array([0x0a, 0x02, 0x08, 0x01]));
  await add(tf, 10, encode("FrameTransform", { timestamp: ts, parent_frame_id: "world", child_frame_id: "base", translation: { x: 1, y: -2, z: 0.5 }, rotation: { x: 0, y: 0, z: 1, w: 0 } }));
  await add(tf, 11, encode("FrameTransform", { parent_frame_id: "world", child_frame_id: "base" }));
  await add(calib, 10, encode("CameraCalibration", {
    timestamp: ts, frame_id: "cam", width: 640, height: 480, distortion_model: "plumb_bob", D: [0.1, -0.2, 0, 0, 0],
    K: [500, 0, 320, 0, 500, 240, 0, 0, 1], R: [1, 0, 0, 0, 1, 0, 0, 0, 1], P: [500, 0, 320, 0, 0, 500, 240, 0, 0, 0, 1, 0],
  }));
  await add(image, 11, encode("CompressedImage", { frame_id: "cam", data: new Uint8Array([0x89, 0x50]), format: "png" }));
  await writer.end();
  return sink.bytes();
}

// A /chatter log whose messages are given as [logTime, payload] pairs.
async function chatterLog(messages) {
  const sink = new Sink();
  const writer = new McapWriter({ writable: sink });
  await writer.start({ profile: "ros1", library: "kelvora fixtures" });
  const schemaId = await writer.registerSchema({ name: "std_msgs/String", encoding: "ros1msg", data: text("string data\n") });
  const channelId = await writer.registerChannel({ topic: "/chatter", schemaId, messageEncoding: "ros1", metadata: new Map() });
  for (const [logTime, data] of messages) await writer.addMessage({ channelId, sequence: 0, logTime: BigInt(logTime), publishTime: 0n, data });
  await writer.end();
  return sink.bytes();
}

// Several channels stamped with one clock: ROS1 text and compressed images,
// Foxglove transforms and point clouds, and a JSON channel the converter
// skips. Times 1000 to 8000 are shared by none, two, three or four
// channels; messages are in time order, channels in id order within a time.
const SHARED_TIMES = {
  "/gps": [1000, 2000, 3000, 4000, 5000, 6000],
  "/cam": [1000, 3000, 4000, 7000],
  "/tf": [1000, 3000, 5000, 8000],
  "/lidar": [3000, 6000, 8000],
  "/json": [1000, 2000],
};
const HEADER_DEF = ["=".repeat(80), "MSG: std_msgs/Header", "uint32 seq", "time stamp", "string frame_id", ""].join("\n");
const compressedImageWriter = new MessageWriter([
  {
    definitions: [
      { type: "std_msgs/Header", name: "header", isComplex: true },
      { type: "string", name: "format" },
      { type: "uint8", name: "data", isArray: true },
    ],
  },
  {
    name: "std_msgs/Header",
    definitions: [
      { type: "uint32", name: "seq" },
      { type: "time", name: "stamp" },
      { type: "string", name: "frame_id" },
    ],
  },
]);

// `repeats`: [topic, time] pairs of messages added after the others.
async function sharedTimesLog(options, repeats = []) {
  const sink = new Sink();
  const writer = new McapWriter({ writable: sink, ...options });
  await writer.start({ profile: "", library: "kelvora fixtures" });
  const ros1 = async (name, def, topic) => {
    const schemaId = await writer.registerSchema({ name, encoding: "ros1msg", data: text(def) });
    return writer.registerChannel({ topic, schemaId, messageEncoding: "ros1", metadata: new Map() });
  };
  const proto = async (type, topic) => {
    const schemaId = await writer.registerSchema({ name: `foxglove.${type}`, encoding: "protobuf", data: text("descriptor set not read") });
    return writer.registerChannel({ topic, schemaId, messageEncoding: "protobuf", metadata: new Map() });
  };
  const jsonSchema = await writer.registerSchema({ name: "Reading", encoding: "jsonschema", data: text("{}") });
  // k is the time in thousands: every value tells its anchor.
  const channels = [
    ["/gps", await ros1("std_msgs/String", "string data\n", "/gps"), (k) => stringWriter.writeMessage({ data: `gps ${k}` })],
    ["/cam", await ros1("sensor_msgs/CompressedImage", "Header header\nstring format\nuint8[] data\n" + HEADER_DEF, "/cam"),
      (k) => compressedImageWriter.writeMessage({ header: { seq: k, stamp: { sec: 0, nsec: 0 }, frame_id: "cam" }, format: "jpeg", data: new Uint8Array([0xff, 0xd8, k, 0xff, 0xd9]) })],
    ["/tf", await proto("FrameTransform", "/tf"),
      (k) => encode("FrameTransform", { parent_frame_id: "world", child_frame_id: "base", translation: { x: k, y: 0, z: 0 } })],
    ["/lidar", await proto("PointCloud", "/lidar"), (k) => encode("PointCloud", { frame_id: "lidar", point_stride: k, data: new Uint8Array(4).fill(k) })],
    ["/json", await writer.registerChannel({ topic: "/json", schemaId: jsonSchema, messageEncoding: "json", metadata: new Map() }),
      (k) => text(`{"k": ${k}}`)],
  ];
  const times = [...new Set(Object.values(SHARED_TIMES).flat())].sort((a, b) => a - b);
  for (const t of times) {
    for (const [topic, channelId, payload] of channels) {
      if (!SHARED_TIMES[topic].includes(t)) continue;
      await writer.addMessage({ channelId, sequence: 0, logTime: BigInt(t), publishTime: BigInt(t), data: payload(t / 1000) });
    }
  }
  for (const [topic, t] of repeats) {
    const [, channelId, payload] = channels.find(([name]) => name === topic);
    await writer.addMessage({ channelId, sequence: 1, logTime: BigInt(t), publishTime: BigInt(t), data: payload(t / 1000) });
  }
  await writer.end();
  return sink.bytes();
}

function write(name, bytes) {
  fs.writeFileSync(path.join(outDir, name), bytes);
}

async function main() {
  await zstd.isLoaded;
  const zstdChunk = (data) => ({ compression: "zstd", compressedData: zstd.compress(data, 3) });
  const lz4Chunk = (data) => ({ compression: "lz4", compressedData: Uint8Array.from(lz4.compress(data)) });

  const plain = await ros1Log({});
  write("ros1-plain.mcap", plain);
  const zstdLog = await ros1Log({ compressChunk: zstdChunk });
  write("ros1-zstd.mcap", zstdLog);
  write("ros1-lz4.mcap", await ros1Log({ compressChunk: lz4Chunk }));
  write("ros1-unchunked.mcap", await ros1Log({ useChunks: false }));
  write("ros1-no-summary.mcap", await ros1Log({ useChunks: false, useSummaryOffsets: false, useStatistics: false, repeatSchemas: false, repeatChannels: false, useChunkIndex: false, useMessageIndex: false, useAttachmentIndex: false, useMetadataIndex: false }));

  write("protobuf.mcap", await protobufLog());
  write("shared-times-chunked.mcap", await sharedTimesLog({ chunkSize: 256, compressChunk: zstdChunk }));
  write("shared-times-unchunked.mcap", await sharedTimesLog({ useChunks: false }));
  // /tf again at 3000, where three other channels have messages too.
  write("shared-times-repeat.mcap", await sharedTimesLog({ useChunks: false }, [["/tf", 3000]]));

  const hello = (s) => stringWriter.writeMessage({ data: s });
  // The first /chatter message at 5 cannot be decoded; the second repeats its anchor.
  write("duplicate-anchor.mcap", await chatterLog([[5, new Uint8Array([1])], [6, hello("a")], [5, hello("b")]]));
  // Five messages that cannot be decoded among good ones.
  write("five-bad.mcap", await chatterLog([1, 2, 3, 4, 5, 6, 7, 8].map((t) => [t, t % 2 === 0 || t === 7 ? new Uint8Array([9, 0, 0, 0]) : hello(`m${t}`)])));

  // Channels without a decoder plan, with messages; channels without messages.
  {
    const sink = new Sink();
    const writer = new McapWriter({ writable: sink });
    await writer.start({ profile: "", library: "kelvora fixtures" });
    const json = await writer.registerSchema({ name: "Reading", encoding: "jsonschema", data: text("{}") });
    const a = await writer.registerChannel({ topic: "/json", schemaId: json, messageEncoding: "json", metadata: new Map() });
    const b = await writer.registerChannel({ topic: "/raw", schemaId: 0, messageEncoding: "cdr", metadata: new Map() });
    await writer.addMessage({ channelId: a, sequence: 0, logTime: 1n, publishTime: 1n, data: text("{}") });
    await writer.addMessage({ channelId: b, sequence: 0, logTime: 2n, publishTime: 2n, data: new Uint8Array([1]) });
    await writer.end();
    write("no-plan.mcap", sink.bytes());
  }
  write("no-messages.mcap", await chatterLog([]));

  // Damaged variants.
  write("truncated.mcap", zstdLog.subarray(0, Math.floor(zstdLog.length * 0.25)));
  write("short-chunk.mcap", await ros1Log({ compressChunk: (d) => { const c = zstdChunk(d); return { ...c, compressedData: c.compressedData.subarray(0, c.compressedData.length - 4) }; } }));
  write("unknown-compression.mcap", await ros1Log({ compressChunk: (d) => ({ compression: "brotli", compressedData: d }) }));
  // The summary's copy of /chatter (the last occurrence of the topic) renamed.
  const disagree = Buffer.from(plain);
  const at = disagree.lastIndexOf(Buffer.from("/chatter"));
  disagree[at + 7] = "X".charCodeAt(0);
  write("summary-disagrees.mcap", disagree);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
