// Parsing perfwatch's elements and drawing the 'koctl top' table.
#include "top_view.h"

#include <ctime>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace koctl {
namespace {

// Turns the XML text of a counter stream into a table, in stages. ElementReader::feed cuts the
// text into tags, parseTag splits a start tag into its name and decoded attributes, and take
// releases the finished elements, which TopView::add accepts one by one. TopView gathers a tick in
// one map and swaps it whole into the map that render draws, so a table holds the values of a
// single timestamp. The swap happens when add meets a new time or when completeTick is called;
// descriptor names are kept across ticks.
std::string decodeEntities(const std::string &text) {
    static const std::pair<const char *, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        if (text[i] == '&')
            for (const auto &[entity, c] : kEntities)
                if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
                    out += c;
                    // The loop's own ++i supplies the last step. Decoded output is not scanned
                    // again, so "&amp;lt;" becomes "&lt;" and not "<".
                    i += std::char_traits<char>::length(entity) - 1;
                    replaced = true;
                    break;
                }
        // An ampersand that starts none of the five entities is copied as it stands.
        if (!replaced) out += text[i];
    }
    return out;
}

// The attributes of a start tag's text ("name a=\"1\" b=\"2\" ").
StreamElement parseTag(const std::string &tag) {
    StreamElement element;
    size_t at = 0;
    while (at < tag.size() && tag[at] != ' ' && tag[at] != '\n' && tag[at] != '/' && tag[at] != '>') ++at;
    element.name = tag.substr(0, at);
    for (;;) {
        const size_t equals = tag.find("=\"", at);
        if (equals == std::string::npos) break;
        // Searching backwards from the equals sign finds the separator before the attribute's
        // name, whatever number of blanks or line feeds precede it.
        size_t nameStart = tag.find_last_of(" \n", equals);
        nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
        const size_t end = tag.find('"', equals + 2);
        if (end == std::string::npos) break;
        // Decoding comes after the closing quote is found, so a &quot; inside a value cannot end
        // it early. A repeated attribute keeps its last value.
        element.attributes[tag.substr(nameStart, equals - nameStart)] =
            decodeEntities(tag.substr(equals + 2, end - equals - 2));
        at = end + 1;
    }
    return element;
}

// Right-aligns text: cell("user", 8) gives four spaces and "user". The width is a minimum, so
// longer text pushes the row to the right; only the buffer limits it, to 127 characters.
std::string cell(const std::string &text, int width) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%*s", width, text.c_str());
    return buffer;
}

}  // namespace

// Chunks may end anywhere, even inside a tag. Feeding <A x="1"><B y yields A and keeps <B y;
// feeding ="2"> next completes B.
void ElementReader::feed(const std::string &text) {
    pending_ += text;
    size_t at = 0;
    for (;;) {
        const size_t open = pending_.find('<', at);
        if (open == std::string::npos) {
            // Text outside tags is dropped, as no tag can begin in it.
            at = pending_.size();
            break;
        }
        const size_t close = pending_.find('>', open);
        if (close == std::string::npos) {
            // The unfinished tag stays from its '<' on, so the next feed sees it whole.
            at = open;
            break;
        }
        const std::string tag = pending_.substr(open + 1, close - open - 1);
        at = close + 1;
        // Start tags of the stream's elements; end tags and the description's
        // tags carry nothing the table needs.
        if (!tag.empty() && tag[0] != '/' && tag.rfind("description", 0) != 0) elements_.push_back(parseTag(tag));
    }
    pending_.erase(0, at);
}

// The swap leaves elements_ empty, so an element is handed out once; a partial tag in pending_ is
// not affected.
std::vector<StreamElement> ElementReader::take() {
    std::vector<StreamElement> taken;
    taken.swap(elements_);
    return taken;
}

bool TopView::add(const StreamElement &element) {
    auto attribute = [&](const char *name) {
        auto found = element.attributes.find(name);
        return found != element.attributes.end() ? found->second : std::string();
    };
    if (element.name == "Descriptor" || element.name == "CounterDescriptor") {
        names_[attribute("id")] = attribute("name");
        return false;
    }
    if (element.name != "ContiguousObservation") return false;
    const std::string time = attribute("time");
    if (!currentTime_.empty() && time == currentTime_) {  // late part of a tick already shown
        current_[attribute("memberDescriptor")] = attribute("value");
        return false;
    }
    bool began = false;
    // With observations timed 1000, 1000, 2000, the first two fill building_. The third makes them
    // current, returns true and opens the next tick with its own value. After completeTick,
    // building_ is empty, so the next new time returns false and the tick already taken is not
    // announced twice.
    if (time != buildingTime_ && !building_.empty()) {
        current_.swap(building_);
        currentTime_ = buildingTime_;
        // After the swap building_ holds the tick shown before; without clearing it, old values
        // would reappear for counters that the new tick lacks.
        building_.clear();
        began = true;
    }
    buildingTime_ = time;
    building_[attribute("memberDescriptor")] = attribute("value");
    return began;
}

// buildingTime_ keeps its value, equal to currentTime_ from here on, which lets add recognise
// stragglers of this tick and put them into current_.
bool TopView::completeTick() {
    if (building_.empty()) return false;
    current_.swap(building_);
    currentTime_ = buildingTime_;
    building_.clear();
    return true;
}

std::string TopView::value(const std::string &id) const {
    auto found = current_.find(id);
    return found != current_.end() ? found->second : "-";
}

// Expects a tick to be present (see hasTick): with currentTime_ empty, atoll gives 0 and the
// heading would show the start of the epoch.
std::string TopView::render(uint32_t processId, int64_t periodMs) const {
    // The node names below each part of the tree, from the ids seen.
    auto childrenOf = [&](const std::string &parent) {
        std::vector<std::string> children;
        std::set<std::string> seen;
        const std::string prefix = parent + "/";
        for (const auto &[id, value] : current_) {
            if (id.rfind(prefix, 0) != 0) continue;
            // For parent "machine/cpu" the prefix has 12 characters; in "machine/cpu/cpu0/user"
            // the next slash is at 16, so the child is the 4 characters "cpu0". Without a further
            // slash, substr stops at the end of the id.
            const std::string child = id.substr(prefix.size(), id.find('/', prefix.size()) - prefix.size());
            if (seen.insert(child).second) children.push_back(child);
        }
        return children;
    };
    std::string out;
    char line[512];
    // The tick's time counts milliseconds since the epoch; 1700000000123 becomes 1700000000
    // seconds, shown in local time.
    const long long ms = std::atoll(currentTime_.c_str());
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm local {};
    localtime_r(&seconds, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    auto host = names_.find("machine");
    std::snprintf(line, sizeof line, "%s (perfwatch in process %u)  %s  every %lld ms\n",
                  host != names_.end() ? host->second.c_str() : "machine", processId, stamp,
                  static_cast<long long>(periodMs));
    out += line;
    out += "load " + value("machine/load/load1") + " " + value("machine/load/load5") + " " +
           value("machine/load/load15") + "  tasks " + value("machine/load/running") + "/" +
           value("machine/load/tasks") + "\n\n";

    out += "CPU       " + cell("user", 8) + cell("system", 8) + cell("idle", 8) + cell("iowait", 8) + "\n";
    std::vector<std::string> cpus = childrenOf("machine/cpu");
    // "all" first, then cpu0, cpu1, ... in number order.
    std::sort(cpus.begin(), cpus.end(), [](const std::string &a, const std::string &b) {
        // Comparing "all" with itself must give false, as std::sort requires a strict ordering.
        if (a == "all" || b == "all") return a == "all" && b != "all";
        return std::atoi(a.c_str() + 3) < std::atoi(b.c_str() + 3);
    });
    for (const std::string &cpu : cpus) {
        const std::string id = "machine/cpu/" + cpu;
        std::snprintf(line, sizeof line, "%-10s", cpu.c_str());
        out += line + cell(value(id + "/user"), 8) + cell(value(id + "/system"), 8) + cell(value(id + "/idle"), 8) +
               cell(value(id + "/iowait"), 8) + "\n";
    }

    out += "\nMemory (kB)  total " + value("machine/memory/MemTotal") + "  available " +
           value("machine/memory/MemAvailable") + "  free " + value("machine/memory/MemFree") + "  cached " +
           value("machine/memory/Cached") + "  buffers " + value("machine/memory/Buffers") + "\n";
    out += "Swap (kB)    total " + value("machine/memory/SwapTotal") + "  free " + value("machine/memory/SwapFree") +
           "\n";

    out += "\nNetwork   " + cell("rx B/s", 12) + cell("tx B/s", 12) + cell("rx pkt/s", 10) + cell("tx pkt/s", 10) +
           "\n";
    for (const std::string &name : childrenOf("machine/network")) {
        const std::string id = "machine/network/" + name;
        std::snprintf(line, sizeof line, "%-10s", name.c_str());
        out += line + cell(value(id + "/rxBytes"), 12) + cell(value(id + "/txBytes"), 12) +
               cell(value(id + "/rxPackets"), 10) + cell(value(id + "/txPackets"), 10) + "\n";
    }

    // Unlike the CPU and network headings, the disk heading appears only when the tick has such
    // counters.
    const std::vector<std::string> disks = childrenOf("machine/disk");
    if (!disks.empty()) {
        out += "\nDisk      " + cell("reads/s", 9) + cell("writes/s", 9) + cell("read B/s", 12) +
               cell("write B/s", 12) + cell("busy %", 8) + "\n";
        for (const std::string &name : disks) {
            const std::string id = "machine/disk/" + name;
            std::snprintf(line, sizeof line, "%-10s", name.c_str());
            out += line + cell(value(id + "/reads"), 9) + cell(value(id + "/writes"), 9) +
                   cell(value(id + "/readBytes"), 12) + cell(value(id + "/writeBytes"), 12) +
                   cell(value(id + "/busy"), 8) + "\n";
        }
    }

    std::vector<std::string> processes = childrenOf("machine/process");
    // The map orders ids as text, which puts "1200" before "900"; comparing numbers puts 900
    // first.
    std::sort(processes.begin(), processes.end(),
              [](const std::string &a, const std::string &b) { return std::atol(a.c_str()) < std::atol(b.c_str()); });
    if (!processes.empty()) {
        out += "\nProcess   " + cell("cpu %", 8) + cell("rss kB", 12) + "  name\n";
        for (const std::string &pid : processes) {
            const std::string id = "machine/process/" + pid;
            // The name comes from the descriptor whose id is the process's own node; until that
            // has arrived, the row shows "?".
            auto name = names_.find(id);
            std::snprintf(line, sizeof line, "%-10s", pid.c_str());
            out += line + cell(value(id + "/cpu"), 8) + cell(value(id + "/rss"), 12) + "  " +
                   (name != names_.end() ? name->second : "?") + "\n";
        }
    }
    return out;
}

}  // namespace koctl
