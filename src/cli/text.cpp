// SPDX-License-Identifier: Apache-2.0
// How the program writes names and text that it did not choose: quoted for
// messages, escaped for JSON; and how a message names a command to run as
// root.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "cli/cli.h"

namespace cli {

namespace {

// The length of the UTF-8 sequence at `text[at]` and its code point, or 0
// when the bytes there are no shortest-form UTF-8 of a scalar value.
std::size_t utf8At(const std::string& text, std::size_t at, std::uint32_t& point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
        point = point << 6 | (byte(i) & 0x3f);
    }
    const std::uint32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < shortest || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
        return 0;
    }
    return length;
}

// Characters that print nothing of their own and may hide or reorder what
// follows: the C1 controls, the zero-width and direction marks, the
// direction embeddings and isolates, and the byte order mark.
bool hides(std::uint32_t point) {
    return (point >= 0x80 && point <= 0x9f) || (point >= 0x200b && point <= 0x200f) ||
           (point >= 0x2028 && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069) ||
           point == 0xfeff;
}

// Bytes a shell reads as themselves, anywhere in a word.
bool plain(unsigned char c) {
    return std::isalnum(c) != 0 || std::strchr("%+,-./:=@_", c) != nullptr;
}

}  // namespace

std::string quoted(const std::string& name) {
    bool bare = !name.empty();
    bool prints = true;
    for (std::size_t i = 0; i < name.size();) {
        std::uint32_t point = 0;
        const std::size_t length = utf8At(name, i, point);
        if (length == 0 || point < 0x20 || point == 0x7f || hides(point)) {
            prints = false;
            bare = false;
            break;
        }
        bare = bare && (point >= 0x80 || plain(static_cast<unsigned char>(point)));
        i += length;
    }
    if (bare) {
        return name;
    }
    if (prints) {
        std::string text = "'";
        for (const char c : name) {
            text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return text + "'";
    }
    std::string text = "$'";
    for (std::size_t i = 0; i < name.size();) {
        std::uint32_t point = 0;
        const std::size_t length = utf8At(name, i, point);
        char escape[16];
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(name[i]));
            text += escape;
            ++i;
            continue;
        }
        if (point == '\\' || point == '\'') {
            text += '\\';
            text += static_cast<char>(point);
        } else if (point == '\n') {
            text += "\\n";
        } else if (point == '\t') {
            text += "\\t";
        } else if (point == 0x1b) {
            text += "\\e";
        } else if (point < 0x20 || point == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(point));
            text += escape;
        } else if (hides(point)) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
            text += escape;
        } else {
            text.append(name, i, length);
        }
        i += length;
    }
    return text + "'";
}

std::string jsonString(const std::string& text) {
    std::string json = "\"";
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t point = 0;
        std::size_t length = utf8At(text, i, point);
        const bool invalid = length == 0;
        if (invalid) {
            length = 1;
        }
        char escape[8];
        if (invalid) {
            json += "\xef\xbf\xbd";
        } else if (point == '"' || point == '\\') {
            json += '\\';
            json += static_cast<char>(point);
        } else if (point < 0x20 || point == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
            json += escape;
        } else {
            json.append(text, i, length);
        }
        i += length;
    }
    return json + "\"";
}

std::string asRoot(const std::string& command) {
    if (::geteuid() == 0) {
        return command;
    }
    // sudo as the shell would find it, on this process's PATH.
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    for (std::string::size_type start = 0; start <= folders.size();) {
        std::string::size_type end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/' &&
            ::access((folder + "/sudo").c_str(), X_OK) == 0) {
            return "sudo " + command;
        }
        start = end + 1;
    }
    return command + " (as root)";
}

}  // namespace cli
