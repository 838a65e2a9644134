// Encode and decode of the measurement messages through the message classes, each beside the full
// protocol-buffer library doing the same job on the same messages (backend/proto/measurement.proto):
//   - 100,000 `Event`s of five parameters each, one by one (how raw events are stored and read);
//   - one `MeasurementBatch` of 100 bundles of 100 such events (one upload).
#include "analytics/proto/VODAPBMessages.h"
#include "measurement.pb.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace vod {
namespace {

constexpr int kEvents = 100000;
constexpr int kBundles = 100;
// With 100 bundles this puts 10,000 events in a batch, a tenth of the number used by the
// single-event benchmarks.
constexpr int kEventsPerBundle = 100;

// Builds event number `i` from values that depend only on `i`, so runs are repeatable. Event 20
// has "product 20", value 5.0, quantity 3 (20 % 17) and a timestamp ending in 020.
// fillProtobufEvent must set the same fields to the same values, or the two libraries would be
// timed on different messages.
std::shared_ptr<VODAPBEvent> classEvent(int i) {
  std::vector<std::shared_ptr<VODAPBEventParam>> params;
  // Adds a named parameter and returns a plain pointer for setting its value. `params` keeps the
  // object alive, and growth of the vector moves the shared pointers, not the parameters they
  // point to.
  auto param = [&](const char* name) {
    auto p = VODAPBEventParam::initWithMessageInfo();
    NANOSetString(p.get(), VODAPBEventParam::name, name);
    params.push_back(p);
    return p.get();
  };
  NANOSetString(param("_o"), VODAPBEventParam::string_value, "app");
  NANOSetInt64(param("_c"), VODAPBEventParam::int_value, 1);
  NANOSetString(param("item_name"), VODAPBEventParam::string_value, "product " + std::to_string(i));
  NANOSetDouble(param("value"), VODAPBEventParam::double_value, i * 0.25);
  NANOSetInt64(param("quantity"), VODAPBEventParam::int_value, i % 17);
  auto event = VODAPBEvent::initWithMessageInfo();
  NANOSetArray(event.get(), VODAPBEvent::params, params);
  NANOSetString(event.get(), VODAPBEvent::name, "purchase");
  // The literal is too large for 32 bits, so the sum is done in 64 bits and adding an int cannot
  // overflow it.
  NANOSetInt64(event.get(), VODAPBEvent::timestamp_millis, 1718000000000 + i);
  NANOSetInt64(event.get(), VODAPBEvent::previous_timestamp_millis, 1717000000000 + i);
  return event;
}

// The counterpart of classEvent, in the same parameter order. The pointers from add_params belong
// to `event`, so nothing is freed here.
void fillProtobufEvent(measurement::Event* event, int i) {
  auto* o = event->add_params();
  o->set_name("_o");
  o->set_string_value("app");
  auto* c = event->add_params();
  c->set_name("_c");
  c->set_int_value(1);
  auto* item = event->add_params();
  item->set_name("item_name");
  item->set_string_value("product " + std::to_string(i));
  auto* value = event->add_params();
  value->set_name("value");
  value->set_double_value(i * 0.25);
  auto* quantity = event->add_params();
  quantity->set_name("quantity");
  quantity->set_int_value(i % 17);
  event->set_name("purchase");
  event->set_timestamp_millis(1718000000000 + i);
  event->set_previous_timestamp_millis(1717000000000 + i);
}

std::shared_ptr<VODAPBMeasurementBatch> classBatch() {
  std::vector<std::shared_ptr<VODAPBMeasurementBundle>> bundles;
  for (int b = 0; b < kBundles; ++b) {
    std::vector<std::shared_ptr<VODAPBEvent>> events;
    // Numbers run on across bundles: event 5 of bundle 2 is number 205, and the last one is 9,999.
    // Item names and timestamps therefore differ throughout the batch.
    for (int e = 0; e < kEventsPerBundle; ++e) events.push_back(classEvent(b * kEventsPerBundle + e));
    auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
    NANOSetInt32(bundle.get(), VODAPBMeasurementBundle::protocol_version, 1);
    NANOSetArray(bundle.get(), VODAPBMeasurementBundle::events, events);
    NANOSetString(bundle.get(), VODAPBMeasurementBundle::platform, "ios");
    NANOSetString(bundle.get(), VODAPBMeasurementBundle::app_id, "com.duzive.tasks");
    NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::dmp_version, 40003);
    bundles.push_back(bundle);
  }
  auto batch = VODAPBMeasurementBatch::initWithMessageInfo();
  NANOSetArray(batch.get(), VODAPBMeasurementBatch::bundles, bundles);
  return batch;
}

// Mirrors classBatch with the same numbering and bundle fields; a field added to one has to be
// added to the other. Bundles and events are filled in place inside the batch that owns them.
measurement::MeasurementBatch protobufBatch() {
  measurement::MeasurementBatch batch;
  for (int b = 0; b < kBundles; ++b) {
    auto* bundle = batch.add_bundles();
    bundle->set_protocol_version(1);
    for (int e = 0; e < kEventsPerBundle; ++e)
      fillProtobufEvent(bundle->add_events(), b * kEventsPerBundle + e);
    bundle->set_platform("ios");
    bundle->set_app_id("com.duzive.tasks");
    bundle->set_dmp_version(40003);
  }
  return batch;
}

void BM_EventsEncode_Classes(benchmark::State& state) {
  std::vector<std::shared_ptr<VODAPBEvent>> events;
  // Messages are built before the timed loop, so this measures encoding alone.
  for (int i = 0; i < kEvents; ++i) events.push_back(classEvent(i));
  for (auto _ : state) {
    for (const auto& event : events) {
      auto bytes = event->protoBuffer();
      benchmark::DoNotOptimize(bytes);
    }
  }
  // One iteration encodes the whole set, so the time shown is for 100,000 events, while the items
  // rate is per single event.
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_EventsEncode_Classes)->Unit(benchmark::kMillisecond);

void BM_EventsEncode_Protobuf(benchmark::State& state) {
  // Created at full size and filled in place, so no message is copied or moved during setup.
  std::vector<measurement::Event> events(kEvents);
  for (int i = 0; i < kEvents; ++i) fillProtobufEvent(&events[i], i);
  for (auto _ : state) {
    for (const auto& event : events) {
      // A new string for each event keeps the cost of allocating the output in the measurement.
      std::string bytes = event.SerializeAsString();
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_EventsEncode_Protobuf)->Unit(benchmark::kMillisecond);

void BM_EventsDecode_Classes(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> wires;
  // Each wire is kept as bytes of its own, so the source event can go at the end of the statement.
  // The input comes from this library's own encoder, as it does in the Protobuf counterpart.
  for (int i = 0; i < kEvents; ++i) wires.push_back(*classEvent(i)->protoBuffer());
  for (auto _ : state) {
    for (const auto& wire : wires) {
      auto event = VODAPBEvent::initWithBuffer(wire);
      // A failed decode marks the run as an error, so its time is not reported as a valid result.
      if (!event) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_EventsDecode_Classes)->Unit(benchmark::kMillisecond);

void BM_EventsDecode_Protobuf(benchmark::State& state) {
  std::vector<std::string> wires;
  for (int i = 0; i < kEvents; ++i) {
    measurement::Event event;
    fillProtobufEvent(&event, i);
    wires.push_back(event.SerializeAsString());
  }
  for (auto _ : state) {
    for (const auto& wire : wires) {
      // Declared inside the loop so that each wire is parsed into a fresh message. Reusing one
      // would let the library keep its allocated memory and would leave construction and
      // destruction out of the time.
      measurement::Event event;
      if (!event.ParseFromString(wire)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_EventsDecode_Protobuf)->Unit(benchmark::kMillisecond);

void BM_BatchEncode_Classes(benchmark::State& state) {
  auto batch = classBatch();
  // Kept outside the loop because the rate is worked out afterwards. The batch does not change, so
  // the last size stands for each iteration.
  size_t size = 0;
  for (auto _ : state) {
    auto bytes = batch->protoBuffer();
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  // Gives a rate in encoded bytes: 200 iterations of a 1,000,000-byte batch would count as
  // 200,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BatchEncode_Classes)->Unit(benchmark::kMillisecond);

void BM_BatchEncode_Protobuf(benchmark::State& state) {
  auto batch = protobufBatch();
  size_t size = 0;
  for (auto _ : state) {
    std::string bytes = batch.SerializeAsString();
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BatchEncode_Protobuf)->Unit(benchmark::kMillisecond);

void BM_BatchDecode_Classes(benchmark::State& state) {
  // Building and encoding the batch happen once, before timing; the loop decodes the same bytes
  // again and again.
  auto wire = *classBatch()->protoBuffer();
  for (auto _ : state) {
    auto batch = VODAPBMeasurementBatch::initWithBuffer(wire);
    if (!batch) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(batch);
  }
  // Throughput is counted in input bytes here, where the encode benchmarks count output bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_BatchDecode_Classes)->Unit(benchmark::kMillisecond);

void BM_BatchDecode_Protobuf(benchmark::State& state) {
  std::string wire = protobufBatch().SerializeAsString();
  for (auto _ : state) {
    // The batch is destroyed at the end of each iteration, so freeing its 10,000 events is timed
    // too, as it is in the class version.
    measurement::MeasurementBatch batch;
    if (!batch.ParseFromString(wire)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_BatchDecode_Protobuf)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod
