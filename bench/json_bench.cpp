// Reading and writing a large document of index-like records with ordered_json, side by
// side with a widely used JSON library's insertion-ordered value as the reference.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>

#include "core/serialization/ordered_json.hpp"

namespace {

using ze::core::serialization::ordered_json;

// About 20 MB of compact text: package records of an index, each with a few versions
// and their dependencies, digests, sizes and scores.
const std::string& index_document() {
    // Built on the first call and kept for the life of the process. Each benchmark that uses it
    // calls this function before its timed loop, so generation is never measured. The fixed seed
    // gives the same random sequence on every run.
    static const std::string text = [] {
        std::mt19937_64 rng(42);
        auto hex = [&](std::size_t n) {
            static constexpr char digits[] = "0123456789abcdef";
            std::string s;
            for (std::size_t i = 0; i < n; ++i) s += digits[rng() % 16];
            return s;
        };
        ordered_json records;
        records.as_array();
        std::size_t written = 0;
        // The loop stops once the compact size reaches the target. Each record counts its own
        // bytes plus one for a separator: records of 900 and 1100 bytes count as 2002, and the
        // array holding them takes 2003 with its two brackets and one comma.
        for (int p = 0; written < 20'000'000; ++p) {
            ordered_json record;
            record["name"] = "package-" + std::to_string(p);
            // The quotes and the tab have to be escaped in JSON, so both reading and writing go
            // through their escape handling.
            record["description"] = "A library for doing thing number " + std::to_string(p) + " with \"care\"\tand speed";
            record["owner"] = "owner" + std::to_string(rng() % 500);
            record["deprecated"] = (rng() % 20 == 0) ? ordered_json("use package-" + std::to_string(p + 1)) : ordered_json("");
            record["downloads"] = static_cast<std::int64_t>(rng() % 10'000'000);
            // Dividing by 997 gives mostly long fractions, such as 1000 / 997 = 1.003009..., so
            // number conversion gets real work.
            record["score"] = static_cast<double>(rng() % 100000) / 997.0;
            // This refers to a member inside the record. No other key is added to the record until
            // the last use of the reference, so it need not survive the record growing.
            ordered_json& versions = record["versions"];
            versions.as_array();
            int count = 1 + static_cast<int>(rng() % 6);
            for (int v = 0; v < count; ++v) {
                ordered_json version;
                version["version"] = std::to_string(rng() % 4) + "." + std::to_string(v) + "." + std::to_string(rng() % 10);
                version["sha256"] = hex(64);
                version["url"] = "https://index.example/packages/package-" + std::to_string(p) + "/" + hex(8) + ".tar.gz";
                version["size"] = static_cast<std::int64_t>(rng() % 50'000'000);
                version["yanked"] = rng() % 10 == 0;
                version["published"] = "2026-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) + "T12:00:00Z";
                ordered_json& dependencies = version["dependencies"];
                dependencies.as_array();
                // Draws 0 to 3 dependencies. With 0 the loop is skipped, and the as_array() call
                // above is all that touches the member.
                for (int d = static_cast<int>(rng() % 4); d > 0; --d) {
                    ordered_json dependency;
                    // The modulus is p + 1, so it is never zero, and the name is that of this
                    // package or an earlier one.
                    dependency["name"] = "package-" + std::to_string(rng() % (p + 1));
                    dependency["constraint"] = ">= " + std::to_string(rng() % 3) + ".0";
                    dependencies.push_back(std::move(dependency));
                }
                versions.push_back(std::move(version));
            }
            record["tags"] = ordered_json(ordered_json::array_t{"cpp", "library", ordered_json("tag" + std::to_string(p % 37))});
            // The size has to be taken before the next line moves the record away.
            written += record.dump(-1).size() + 1;
            records.push_back(std::move(record));
        }
        return records.dump(-1);
    }();
    return text;
}

void parse_ordered_json(benchmark::State& state) {
    const std::string& text = index_document();
    for (auto _ : state) {
        // A new parser for each pass, since one pass reads the text to its end. The value is also
        // destroyed inside the loop, so freeing it is part of the measured time, as in the
        // reference.
        ordered_json::parser reader(text, 0);
        ordered_json value = reader.value(0);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_reference(benchmark::State& state) {
    const std::string& text = index_document();
    for (auto _ : state) {
        nlohmann::ordered_json value = nlohmann::ordered_json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void dump_ordered_json(benchmark::State& state) {
    const std::string& text = index_document();
    // Parsing happens once, ahead of the loop, so only dump() and the freeing of its string are
    // timed.
    ordered_json::parser reader(text, 0);
    const ordered_json value = reader.value(0);
    const int indent = static_cast<int>(state.range(0));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out = value.dump(indent);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    // Throughput counts bytes written, not the size of the source text. Indented output is longer,
    // so compare times rather than rates between the two indents.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void dump_reference(benchmark::State& state) {
    const nlohmann::ordered_json value = nlohmann::ordered_json::parse(index_document());
    const int indent = static_cast<int>(state.range(0));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out = value.dump(indent);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// One object of that many members and then a repeat of the first key, which keeps the
// first place and takes the last value.
std::string wide_object(int members) {
    // For 2 members the text is {"member-0":0,"member-1":1,"member-0":"last"}. The comma after
    // each numbered member is valid because the repeat always follows.
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"member-" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"member-0\":\"last\"}";
    return text;
}

// One object of many members: reading must stay close to linear in their number.
void parse_wide_object(benchmark::State& state) {
    const auto members = static_cast<int>(state.range(0));
    const std::string text = wide_object(members);
    for (auto _ : state) {
        ordered_json::parser reader(text, 0);
        ordered_json value = reader.value(0);
        benchmark::DoNotOptimize(value);
    }
    // With linear reading, the items per second stay about level as the member count grows.
    state.SetItemsProcessed(state.iterations() * members);
}

void parse_wide_object_reference(benchmark::State& state) {
    const auto members = static_cast<int>(state.range(0));
    const std::string text = wide_object(members);
    for (auto _ : state) {
        nlohmann::ordered_json value = nlohmann::ordered_json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations() * members);
}

}  // namespace

BENCHMARK(parse_ordered_json)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(dump_ordered_json)->Arg(-1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(dump_reference)->Arg(-1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_wide_object)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// No 100000 case here: the reference's ordered object searches its keys one by one on insertion,
// so its time grows with the square of the count.
BENCHMARK(parse_wide_object_reference)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
