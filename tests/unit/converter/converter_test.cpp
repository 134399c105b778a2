#include "converter/converter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "unit/converter/watched.hpp"

namespace {

using namespace std::chrono_literals;
using converter_test::children;
using converter_test::convert_watched;

TEST(IsNumber, AcceptsPlainDecimalTexts) {
    for (std::string_view text : {"5", "-0", "+12", "3.25", ".5", "5.", "1e5", "1E-3", "1e+5",
                                  "2.5e3", "007", "1.e5", "-.5e-0"}) {
        EXPECT_TRUE(converter::isNumber(text)) << "'" << text << "'";
    }
}

TEST(IsNumber, RejectsEverythingElse) {
    for (std::string_view text : {"",      "+",     "-",   ".",    "1.2.3",  "1e", "1e+", "e5",
                                  "1e5.3", "1e5e3", "1,5", "0x1A", "active", " 5", "5 ",  "+-5",
                                  ".e5",   "-e5",   "1e-", "inf",  "nan",    "1f", "1e5-"}) {
        EXPECT_FALSE(converter::isNumber(text)) << "'" << text << "'";
    }
    // A NUL octet is not a terminator here: the text goes on past it.
    EXPECT_FALSE(
        converter::isNumber(std::string_view("5\0"
                                             "1",
                                             3)));
}

struct Case {
    const char* value;
    const char* script;
    const char* payload;
};

TEST(ConvertValue, PayloadIsTheCompletionValueAsText) {
    const Case cases[] = {
        {"2.5", "value * 10", "25"},
        {"2.5", "value > 2 ? 'high' : 'low'", "high"},
        {"1.5", "value > 2 ? 'high' : 'low'", "low"},
        {"1e5", "value", "100000"},
        {"-0", "1 / value", "-Infinity"},
        {"+12", "value + 1", "13"},
        {".5", "typeof value", "number"},
        {"3", "var x = value * 2;", "undefined"},
        {"3", "", ""},
        {"3", "''", ""},
        {"3", "({a: value})", "[object Object]"},
        {"3", "JSON.stringify({a: value})", "{\"a\":3}"},
        {"3", "var r = 0; for (var i = 0; i < value; i++) r += i; r", "3"},
        {"3", "null", "null"},
        // Errors become the payload.
        {"3", "nosuchname + 1", "ReferenceError: identifier 'nosuchname' undefined"},
        {"3", "throw 'plain text'", "plain text"},
        {"3", "throw new TypeError('bad value')", "TypeError: bad value"},
        // Only `value` is visible: nothing of the gateway leaks into the script.
        {"3", "typeof require + typeof process + typeof mqtt", "undefinedundefinedundefined"},
    };
    for (const Case& c : cases) {
        const converter::Conversion result = converter::convertValue(c.value, c.script);
        EXPECT_TRUE(result.ok()) << c.script;
        EXPECT_EQ(result.payload, c.payload) << c.value << " | " << c.script;
    }
}

TEST(ConvertValue, SyntaxErrorIsThePayload) {
    const converter::Conversion result = converter::convertValue("1", "value *");
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.payload.rfind("SyntaxError: ", 0), 0u) << result.payload;
}

TEST(ConvertValue, EveryConversionStartsFromAFreshHeap) {
    // The first script leaves a variable, changes `value` and a built-in behind; none of
    // it may reach the second conversion of the same value.
    const converter::Conversion first = converter::convertValue(
        "7", "var leaked = 1; value = 100; Math.floor = function() { return 'x'; }; value");
    ASSERT_EQ(first.payload, "100");
    const converter::Conversion second =
        converter::convertValue("7", "typeof leaked + ' ' + value + ' ' + Math.floor(2.5)");
    EXPECT_EQ(second.payload, "undefined 7 2");
}

TEST(ConvertValue, EndlessScriptsAreStoppedAndTheEngineGoesOn) {
    const char* endless[] = {
        "while (true) {}",
        // The bound cannot be caught and swallowed by the script.
        "try { for (;;) {} } catch (e) { 'caught' }",
        "function f() { for (;;) {} } try { f() } finally { 'finally' }",
    };
    for (const char* script : endless) {
        const converter::Conversion result = convert_watched("1", script, 100ms);
        EXPECT_TRUE(result.ok()) << script;
        EXPECT_EQ(result.payload, "RangeError: execution timeout") << script;
    }
    EXPECT_EQ(converter::convertValue("4", "value * 2").payload, "8");
}

TEST(ConvertValue, TheBoundCoversTheTextOfAThrownValueAndHeapTeardown) {
    // The thrown error's own toString never ends, and neither does the finalizer that
    // runs when the heap is destroyed: both still come back.
    const converter::Conversion text = convert_watched(
        "1", "Error.prototype.toString = function() { for (;;) {} }; throw new Error('x')", 100ms);
    EXPECT_TRUE(text.ok());
    EXPECT_EQ(text.payload, "Error");

    const converter::Conversion teardown = convert_watched(
        "1", "var kept = {}; Duktape.fin(kept, function() { for (;;) {} }); 'done'", 100ms);
    EXPECT_EQ(teardown.payload, "done");
}

TEST(ConvertValue, DefaultBoundIsTheNamedLimit) {
    const auto start = std::chrono::steady_clock::now();
    const converter::Conversion result =
        convert_watched("1", "for (;;) {}", converter::conversion_time_limit);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.payload, "RangeError: execution timeout");
    // It ran for its whole allowance, not less.
    EXPECT_GE(elapsed, converter::conversion_time_limit);
}

// A figure of a process from /proc/<pid>/status ("VmRSS", "VmHWM"), in KiB.
[[maybe_unused]] long status_kib(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
}

// Scripts that allocate without end. The time bound is set far away here, so that only
// the memory bound can end them.
TEST(ConvertValue, RunawayAllocationIsStoppedByTheMemoryBound) {
    const char* hungry[] = {
        "var a = []; for (var i = 0;; i++) a.push(String(i).repeat(10000))",
        "var a = [], s = ''; for (;;) { s = s + a.length; a.push(s) }",
        "var s = 'x'; for (;;) s = s + s",
        "var a = []; for (var i = 0;; i++) a.push({n: i, t: 'k' + i})",
        "var b = []; for (;;) b.push(new ArrayBuffer(65536))",
        "new ArrayBuffer(64 * 1024 * 1024)",
        // The refusal cannot be caught and turned into more of the same.
        "var a = []; for (var i = 0;; i++) { try { a.push(String(i).repeat(10000)) } catch (e) { "
        "throw e } }",
    };
    for (const char* script : hungry) {
        const converter::Conversion result = convert_watched("1", script, 60s);
        EXPECT_TRUE(result.ok()) << script;
        EXPECT_EQ(result.payload, "Error: alloc failed") << script;
    }
    // The next conversion has its whole budget again.
    EXPECT_EQ(converter::convertValue("4", "String(value).repeat(1e6).length").payload, "1000000");
}

// Scripts that keep allocating within the bound, or swallow its refusals, or spend their
// time in native calls that allocate (a join of a large array is one bytecode
// instruction): the time bound ends each of them at its deadline.
TEST(ConvertValue, AllocatingScriptsAreHeldToTheTimeBound) {
    const char* endless[] = {
        // Every join gives the same text, which the engine keeps once: memory stays flat.
        "var a = []; for (;;) a.push(new Array(1e5).join('x'))",
        "var a = []; for (;;) a.push(new Array(1e5).join('x' + a.length))",
        // Scripts that catch every error inside an endless loop: see
        // ScriptsThatCatchTheirTimeOutAreStoppedInTime.
    };
    for (const char* script : endless) {
        // Before the bound covered native calls, the first of these ran on for minutes;
        // the watch ends the test process should one ever do so again.
        const converter::Conversion result = convert_watched("1", script, 300ms);
        EXPECT_TRUE(result.ok()) << script;
        EXPECT_EQ(result.payload, converter::timeout_text) << script;
    }
}

TEST(ConvertValue, TheMemoryBoundIsTheNamedLimitAndCanBeSet) {
    // Only the memory bound is looked at here: the time bound is set far away, since the
    // worker holds conversions to it strictly and a sanitized build on a busy machine can
    // take most of a second over some of these.
    const auto far = 60s;
    // About 2 MiB of live text: under the default bound, over a bound of 1 MiB.
    const char* two_mib =
        "var a = []; for (var i = 0; i < 20; i++) a.push(String(i).repeat(50000)); a.length";
    EXPECT_EQ(converter::convertValue("1", two_mib, far).payload, "20");
    EXPECT_EQ(converter::convertValue("1", two_mib, far, 1024 * 1024).payload,
              "Error: alloc failed");
    // 1,000 items of 8 KiB stay under the named bound; 1,100 do not.
    const char* items =
        "var a = []; for (var i = 0; i < value; i++) a.push(String(i % 10).repeat(8192) + i); "
        "'kept'";
    EXPECT_EQ(converter::convertValue("900", items, far).payload, "kept");
    EXPECT_EQ(converter::convertValue("1100", items, far).payload, "Error: alloc failed");
    // A script text larger than the bound fails to compile (the compiler names the line);
    // the process goes on.
    const std::string huge = "'" + std::string(converter::conversion_memory_limit, 'x') + "'";
    EXPECT_EQ(converter::convertValue("1", huge, far).payload, "Error: alloc failed (line 1)");
    // A bound too small for the engine's own tables: the heap cannot be created.
    const converter::Conversion none = converter::convertValue("1", "value", far, 1024);
    EXPECT_FALSE(none.ok());
    EXPECT_EQ(none.error, converter::heap_failure_text);
}

TEST(ConvertValue, RepeatedRunawayScriptsLeaveTheWorkersMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident size says nothing";
#else
    const char* script = "var a = []; for (var i = 0;; i++) a.push(String(i).repeat(10000))";
    converter::Runner runner;
    // One run first, so the allocator's arenas are already as large as one run needs.
    ASSERT_EQ(runner.convert("1", script).payload, "Error: alloc failed");
    // The worker answers before it tears the spent heap down; the answer to a small
    // conversion after it says that the teardown is over.
    const auto settled = [&] { return runner.convert("1", "value").payload == "1"; };
    ASSERT_TRUE(settled());
    const pid_t worker = runner.worker();
    ASSERT_GT(worker, 0);
    const long rss_before = status_kib(worker, "VmRSS");
    ASSERT_GT(rss_before, 0);
    // Restart the peak count at the present size ("5": reset VmHWM).
    { std::ofstream("/proc/" + std::to_string(worker) + "/clear_refs") << "5"; }
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(runner.convert("1", script).payload, "Error: alloc failed") << i;
    }
    ASSERT_TRUE(settled());
    // The same worker served them all: its figures cover every run.
    ASSERT_EQ(runner.worker(), worker);
    const long rss_after = status_kib(worker, "VmRSS");
    const long peak = status_kib(worker, "VmHWM");
    const long cap_kib = static_cast<long>(converter::conversion_memory_limit / 1024);
    // Twenty runs, each refused at 8 MiB: at most one bound above where it started at any
    // time (and the next heap, made ahead, beside it), and nothing kept afterwards beyond
    // a small margin.
    EXPECT_LE(peak - rss_before, cap_kib + 4 * 1024)
        << "peak " << peak << " KiB, start " << rss_before;
    EXPECT_LE(rss_after - rss_before, 2 * 1024)
        << "after " << rss_after << " KiB, start " << rss_before;
#endif
}

// Scripts that catch the engine's time-out and go on, for ever. Once the deadline has
// passed the engine refuses memory, and that ends the plain ones by itself; those that
// catch refused memory as well go on inside the engine for good, and only ending their
// worker at the bound plus the grace stops them. Either way the answer is the time-out
// text in time, no worker is left spinning or unreaped, and the next conversion works.
TEST(ConvertValue, ScriptsThatCatchTheirTimeOutAreStoppedInTime) {
    // Endless loops that catch the time-out, the last three also the memory they are refused.
    const char* const stubborn[] = {
        "for (;;) { try { for (;;) {} } catch (e) {} }",
        "try { for (;;) { try { for (;;) {} } catch (e) {} } } catch (e) {}",
        "try { for (;;) {} } catch (e) { for (;;) { try { for (;;) {} } catch (e) {} } }",
        "for (;;) { try { for (;;) {} } finally { continue } }",
        "function f() { for (;;) {} } for (;;) { try { f() } catch (e) {} }",
        "var a = []; for (var i = 0;; i++) try { a.push(String(i).repeat(1e4)) } catch (e) {}",
        "var a = []; for (;;) { try { for (;;) a.push({}) } catch (e) {} }",
        "var a = []; try { for (;;) a.push({}) } catch (e) { for (;;) { try { for (;;) "
        "a.push({}) } catch (e) {} } }",
    };
    constexpr auto limit = 300ms;
    // Scheduling on a loaded machine, not the design: without the worker the last ones
    // never come back at all.
    constexpr auto allowance = 1s;
    converter::Runner runner;
    for (const char* script : stubborn) {
        ASSERT_EQ(runner.convert("4", "value * 2").payload, "8");
        const pid_t worker = runner.worker();
        ASSERT_GT(worker, 0);
        const auto start = std::chrono::steady_clock::now();
        const converter::Conversion result = convert_watched(runner, "1", script, limit);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(result.ok()) << script;
        EXPECT_EQ(result.payload, converter::timeout_text) << script;
        EXPECT_GE(elapsed, limit) << script;
        EXPECT_LE(elapsed, limit + converter::conversion_grace + allowance) << script;
        // A worker that was ended is gone: not running on, not left unreaped. One that was
        // kept (the worker stopped the script itself, which a slow sanitized build may leave
        // to it even when the script catches refused memory) is not still running it: it
        // answers the next conversion at once.
        if (runner.worker() != worker) {
            EXPECT_EQ(children().count(worker), 0u) << script;
        }
        const auto next = std::chrono::steady_clock::now();
        EXPECT_EQ(runner.convert("4", "value * 2").payload, "8") << script;
        EXPECT_LE(std::chrono::steady_clock::now() - next, allowance) << script;
    }
    // convertValue's own worker ends such a script at the named bound.
    const auto start = std::chrono::steady_clock::now();
    const converter::Conversion result =
        convert_watched("1", stubborn[5], converter::conversion_time_limit);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.payload, converter::timeout_text);
    EXPECT_LE(elapsed, converter::conversion_time_limit + converter::conversion_grace + allowance);
    EXPECT_EQ(converter::convertValue("4", "value * 2").payload, "8");
}

}  // namespace
