// The [limits] of the settings: checked where a request would pass them, and the refusal that
// ends a request which does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class Limit { RequestBytes, FileBytes, Files, FreeBytes };

// The setting's name as the settings file writes it.
std::string_view LimitName(Limit limit);
// A byte count in a readable binary unit: "512 bytes", "1.5 KiB", "10 MiB" (tenths cut off).
std::string ReadableBytes(std::int64_t bytes);
// The refusal's status: 507 for MinFreeBytes, 413 for the others.
int RefusalStatus(Limit limit);
// The lines of the refusal page for limit with its value; fileName (escaped here) is the client's
// name of the file part that passed MaxFileBytes.
std::vector<std::string> RefusalPage(Limit limit, std::int64_t value, std::string_view fileName);

// Before a byte of the body is read: refuses a CONTENT_LENGTH above MaxRequestBytes and, when the
// body is stored in files, one that would leave less than MinFreeBytes free.
void CheckHeadLimits(bool storesFiles);
// While a file part streams: refuses once its size passes MaxFileBytes.
void CheckFileBytes(std::int64_t size, std::string_view fileName);
// As a file part begins: refuses it when filesBefore parts with a file name came already and
// MaxFiles allows no more.
void CheckFileCount(std::int64_t filesBefore);

// Ends the request with the refusal page for limit: its temporary files are removed first, and
// no kept copy or companion follows; the request ends as every request does (EndRequest), the
// body it did not read taken and dropped, so that the client still sending sees the page.
[[noreturn]] void RefuseRequest(Limit limit, std::string_view fileName = {});
