// Benchmark data shaped as the app's tasks: records of twelve fields under push-id-like keys, as
// the server sends a task list.
#pragma once

#include "platform/text/Json.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace vod::bench {

// A 20-character key that does not sort in creation order.
inline std::string taskKey(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "-N%09zuxQ7kLm3Za9", i * 2654435761u % 1000000007u);
  return buf;
}

// `count` tasks; `generation` changes every task's "Updated" text, so that two generations differ
// in every child.
inline Value tasks(size_t count, int generation = 0) {
  Dictionary tasks;
  tasks.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string id = taskKey(i);
    Dictionary task;
    task.set("Owner", Value("uid" + std::to_string(i % 37) + "aB3dE5fG7hJ9kL1mN3pQ5r"));
    task.set("OwnerName", Value("Maria Fernanda Lopez"));
    task.set("User", Value("uid" + std::to_string(i % 53) + "zY8xW6vU4tS2rQ0pO8nM6l"));
    task.set("Asigned", Value("Juan Carlos Perez"));
    task.set("Mail", Value("juan.perez" + std::to_string(i % 53) + "@tiendas.example"));
    task.set("Title", Value("Revisar inventario del pasillo " + std::to_string(i % 40)));
    task.set(
        "Details",
        Value("Contar las cajas de la bodega y anotar las diferencias con el sistema antes del cierre."));
    task.set("Date", Value("2024-05-" + std::to_string(10 + i % 20) + " 18:00:00 +0000"));
    task.set("Updated", Value("2024-05-" + std::to_string(10 + i % 20) +
                              " 09:31:" + std::to_string(10 + generation % 50) + " +0000"));
    task.set("ID", Value(id));
    task.set("Status", Value(static_cast<int>(i % 2)));
    task.set("TimeStamp", Value(int64_t{1715000000000} + static_cast<int64_t>((i * 7919) % 10000) * 1000));
    tasks.set(id, Value(std::move(task)));
  }
  return Value(std::move(tasks));
}

// The server's data push of `data` at `path`, as the realtime database writes it.
inline std::string dataPushText(const std::string& path, const Value& data) {
  Dictionary body{{"p", path}, {"d", data}};
  Value envelope(Dictionary{{"t", "d"}, {"d", Dictionary{{"a", "d"}, {"b", std::move(body)}}}});
  return writeJson(envelope).value();
}

} // namespace vod::bench
