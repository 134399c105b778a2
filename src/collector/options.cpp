/*
 * Parses the collector's command line word by word into CollectorOptions, and holds the duration
 * format and help text the collector prints. The constructor fills a table mapping each key to
 * whether it takes a value and to a lambda that writes into the options record. feed either looks
 * a word up in that table or hands it to the key left pending by the previous word. Numbers go
 * through to_int32, so bad digits become 0 rather than an error.
 */
#include "collector/options.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

namespace collector {

namespace {

// strtol in base 10 (leading blanks and a sign allowed, stops at the first non-digit,
// 0 without digits), cut to 32 bits as the collector's fields are.
std::int32_t to_int32(std::string_view word) {
    // Where long is 64 bits, "4294967295" gives 4294967295, whose low 32 bits read back as -1, and
    // "abc" gives 0; strtol clamps a number past the long range, and errno is never read.
    const std::string text(word);
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(value)));
}

}  // namespace

// Every lambda holds a reference to the options record, so the parser must not outlive it. Keys
// match whole words only, so "-t" and "-types" stay distinct.
OptionParser::OptionParser(CollectorOptions& o) {
    // Keys without a value ignore the word they are passed, which in feed is the key itself.
    keys_.emplace("-dcollector", Key{false, [&o](std::string_view) { o.dcollector = true; }});
    keys_.emplace("-help", Key{false, [&o](std::string_view) { o.help = true; }});
    // The 64-bit timeout still passes through the 32-bit cut: "5000000000" becomes 5000000000 -
    // 4294967296 = 705032704 ms.
    keys_.emplace("-timeout", Key{true, [&o](std::string_view v) { o.timeout = to_int32(v); }});
    keys_.emplace("-id", Key{true, [&o](std::string_view v) {
                                 o.id = to_int32(v);
                                 o.has_id = true;
                             }});
    keys_.emplace("-t", Key{true, [&o](std::string_view v) {
                                o.type = to_int32(v);
                                o.has_type = true;
                            }});
    keys_.emplace("-p", Key{true, [&o](std::string_view v) {
                                o.property = to_int32(v);
                                o.has_property = true;
                            }});
    keys_.emplace("-i", Key{true, [&o](std::string_view v) {
                                o.instance = to_int32(v);
                                o.has_instance = true;
                            }});
    keys_.emplace("-config", Key{true, [&o](std::string_view v) {
                                     o.config_path = v;
                                     o.has_config = true;
                                 }});
    // These filters are kept as the given text with no presence flag, so they stay empty when
    // their key never appears.
    keys_.emplace("-types", Key{true, [&o](std::string_view v) { o.types = v; }});
    keys_.emplace("-name", Key{true, [&o](std::string_view v) { o.name_pattern = v; }});
    keys_.emplace("-range", Key{true, [&o](std::string_view v) { o.ranges = v; }});
}

// A key given twice overwrites its earlier value. A pending key takes the next word whatever it
// looks like: "-i -1" sets instance to -1, and "-p -t" sets property from "-t", which to_int32
// reads as 0.
bool OptionParser::feed(std::string_view word) {
    if (pending_ != nullptr) {
        pending_->apply(word);
        pending_ = nullptr;
        return true;
    }
    const auto it = keys_.find(word);
    if (it == keys_.end()) return false;
    // The pointer stays valid because std::map nodes never move. A key still pending after the
    // last word sets nothing.
    if (it->second.takes_value) {
        pending_ = &it->second;
    } else {
        it->second.apply(word);
    }
    return true;
}

// For example, 3723004 ms is 3723 s: 3723 / 3600 = 1 hour, 3723 % 3600 / 60 = 2 minutes, 3723 % 60
// = 3 seconds, and 3723004 % 1000 = 4 ms, which gives "01:02:03.004". Hours past 99 widen the
// field.
std::string formatDuration(std::int64_t ms) {
    const std::int64_t seconds = ms / 1000;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", seconds / 3600, seconds % 3600 / 60, seconds % 60,
                       ms % 1000);
}

// Logged unchanged through the console logger when -help is given; it is the only output of that
// path.
const std::string_view kHelpText =
    "\n"
    "Для запуска скрипта необходимо ввести пару ключ и значение.\n"
    "ИСКЛЮЧЕНИЕ: -dcollector\n"
    "|------------------------------------------------------|           \n"
    "|      КЛЮЧ      |              ОПИСАНИЕ               |\n"
    "|------------------------------------------------------|\n"
    "| -dcollector    | Собирает данные по устройствам      |\n"
    "|                |                                     |\n"
    "| -timeout       | Временной промежуток для запроса    |\n"
    "|                | данных                              |\n"
    "|                |                                     |\n"
    "| -id            | Идентификатор устройства            |\n"
    "|                |                                     |\n"
    "| -t             | Тип значения                        |\n"
    "|                |                                     |\n"
    "| -p             | Свойство                            |\n"
    "|                |                                     |\n"
    "| -i             | Индекс                              |\n"
    "|------------------------------------------------------|\n"
    "\n"
    "Есть ЧЕТЫРЕ сценария работы программы, для них определены\n"
    "необходимые ключи. Задержка играет роль, только в сценарии\n"
    "сбора данных по всем устройствам. В других случаях, эта\n"
    "задержка определит только продолжительность запроса данных\n"
    "в случае их долгого ответа.\n"
    "|------------------------------------------------------|\n"
    "|         СЦЕНАРИЙ         |     НЕОБХОДИМЫЕ КЛЮЧИ     |\n"
    "|------------------------------------------------------|\n"
    "| Сбор данных по одному    | -dcollector -id           |\n"
    "| устройству               |                           |\n"
    "|                          |                           |\n"
    "| Сбор данных по одному    | -dcollector -id -timeout  |\n"
    "| устройству c задержкой   |                           |\n"
    "|                          |                           |\n"
    "| Сбор данных по всем      | -dcollector               |\n"
    "| устройствам              |                           |\n"
    "|                          |                           |\n"
    "| Сбор данных по всем      | -dcollector -timeout      |\n"
    "| устройствам с задержкой  |                           |\n"
    "|                          |                           |\n"
    "| Сбор данных по одному    | -dcollector -p            |\n"
    "| свойству со всех         |                           |\n"
    "| устройств                |                           |\n"
    "|                          |                           |\n"
    "| Сбор данных по одному    | -dcollector -p -timeout   |\n"
    "| свойству со всех         |                           |\n"
    "| устройств с задержкой    |                           |\n"
    "|                          |                           |\n"
    "| Сбор данных по параметру | -id  -t  -p  -i           |\n"
    "|                          |                           |\n"
    "| Сбор данных по параметру | -id  -t  -p  -i -timeout  |\n"
    "| с задержкой              |                           | \n"
    "|------------------------------------------------------|\n"
    "|                ПРИМЕРЫ ИСПОЛЬЗОВАНИЯ                 |\n"
    "|------------------------------------------------------|\n"
    "| -dcollector                                          |\n"
    "| -dcollector -timeout 3000                            |\n"
    "| -dcollector -id 260001                               |\n"
    "| -dcollector -timeout 100 -id 260001                  |\n"
    "| -dcollector -p 76                                    |\n"
    "| -dcollector -p 371 -timeout 10000                    |\n"
    "| -id 260001 -i -1 -t 8 -p 76                          |\n"
    "| -id 260001 -i -1 -t 8 -p 76 -timeout 300             |\n"
    "|------------------------------------------------------|";

}  // namespace collector
