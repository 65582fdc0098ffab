#include "cgi/multipart.h"

#include <algorithm>
#include <optional>

#include "cgi/accept.h"
#include "cgi/body_input.h"
#include "cgi/checked.h"
#include "cgi/error_trap.h"
#include "cgi/file_check.h"
#include "cgi/form_fields.h"
#include "cgi/limits.h"
#include "cgi/output.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"
#include "cgi/step_label.h"
#include "cgi/temp_store.h"
#include "cgi/text.h"

namespace {
// The decoder's part of the request state, which RequestState::Reset resets through
// ResetDecoder.
struct Decoder {
  std::int32_t BytesLeft = 0;
  bool InputEnded = false;
  std::string Boundary;
  std::int32_t NamedFileParts = 0;  // file parts with a file name, as MaxFiles counts them
  // The first bytes of the file part being read, until its type is identified.
  std::string Head;
  std::optional<std::string> Type;
};
Decoder decoder;

constexpr std::string_view kPartHeader = "content-disposition: form-data; name=";

std::string_view Buffer() { return State.InputBuffer.View(); }

// Drop n: the buffer keeps its last (length - n) characters.
void Drop(long long n) {
  const std::string_view kept = DropFront(Buffer(), n);
  State.InputBuffer.Drop(Buffer().size() - kept.size());
}

std::int16_t FindInBuffer(std::string_view what) { return Find(Buffer(), what); }

// The content-type line of a file part, when there is one, fills the two media members and is
// dropped with its CR LF.
void ReadContentTypeLine(std::string& mimeType, std::string& mimeSubtype) {
  const std::string_view buffer = Buffer();
  if (buffer.size() <= 13 || LowerCase(Left(buffer, 13)) != "content-type:") return;
  const std::int16_t q = FindInBuffer("\r\n");
  const std::string_view line = Left(buffer, q - 1);
  const std::string media(Right(line, static_cast<long long>(line.size()) - 14));
  Drop(static_cast<long long>(q) + 1);
  if (const std::int16_t slash = Find(media, "/"); slash != 0) {
    mimeType = Left(media, slash - 1);
    mimeSubtype = Mid(media, slash + 1);
  } else {
    mimeType = media;
  }
}

// Drops the empty line that ends a file part's header. Header lines that stand where it is due
// (RFC 7578 still allows Content-Transfer-Encoding) go with it, so that none reaches the file.
void DropEndOfFileHeader() {
  if (Left(Buffer(), 2) == "\r\n") {
    Drop(2);
    return;
  }
  const std::int16_t end = FindInBuffer("\r\n\r\n");
  if (end == 0) {
    SendErrorPage(
        "Multipart/form-data - the header of the file part did not end with an empty "
        "line<br>Remaining data was " +
        HtmlEscape(Buffer()));
  }
  Drop(static_cast<long long>(end) + 3);
}

// The input can bring no more bytes: the client sent all it said it would, or stopped.
bool InputExhausted() { return decoder.BytesLeft == 0 || decoder.InputEnded; }

// The page cache gives a write large folios only from an offset aligned to them: writes that end
// on a multiple of this in the file let the next one start there (a 1 GiB upload took about a
// tenth less time, see docs/performance.md).
constexpr std::size_t kWriteAlignment = 64 * 1024;

// Writes the bytes held before the buffer, the last of the file's size bytes so far, up to the
// last multiple of kWriteAlignment in the file; the rest stays held.
void WriteHeld(std::int32_t size) {
  const std::string_view held = State.InputBuffer.Held();
  const auto written = static_cast<std::size_t>(size) - held.size();
  const std::size_t end = static_cast<std::size_t>(size) / kWriteAlignment * kWriteAlignment;
  if (end <= written) return;
  WriteTempChunk(held.substr(0, end - written));
  State.InputBuffer.Hold(static_cast<std::size_t>(size) - end);
}

// The type of the file part from its first bytes, refused at once when [accept] Types does not
// take it.
void IdentifyHead(std::string_view fileName) {
  decoder.Type = IdentifyType(decoder.Head);
  decoder.Head.clear();
  if (const auto broken = CheckFileType(*decoder.Type)) RefuseFile(*broken, fileName);
}

// Keeps the first bytes of a file part, where its content is to be identified, and identifies
// them once there are enough.
void SniffContent(std::string_view chunk, std::string_view fileName) {
  if (!IdentifiesContent() || decoder.Type) return;
  const std::size_t room = platform::kContentTypeHeadBytes - decoder.Head.size();
  decoder.Head.append(chunk.substr(0, room));
  if (decoder.Head.size() == platform::kContentTypeHeadBytes) IdentifyHead(fileName);
}

// Streams the file's bytes to CurrentTempFile up to the delimiter; returns the size written.
// Consecutive chunks lie one after another in the buffer's block and are held there, so that they
// are written in one piece before the input is read again: a web server refills its pipe while the
// program writes, as it does for dd, and a fill that moves the block's bytes keeps held ones.
std::int32_t StreamFileContent(std::string_view clientPath, std::string_view fileName) {
  const long long margin = static_cast<long long>(decoder.Boundary.size()) + 2;
  std::int32_t size = 0;
  for (;;) {
    if (State.InputBuffer.FillMayRead()) WriteHeld(size);
    FillBuffer();
    const std::int16_t p = FindInBuffer(decoder.Boundary);
    if (p == 0) {
      if (InputExhausted()) {
        SendErrorPage(
            "Multipart/form-data - the request body ended before the boundary marker that ends "
            "the file");
      }
      const long long length = static_cast<long long>(Buffer().size()) - margin;
      const std::size_t chunk = length > 0 ? static_cast<std::size_t>(length) : 0;
      CheckFileBytes(static_cast<long long>(size) + static_cast<long long>(chunk), clientPath);
      size = Add32(size, static_cast<long long>(chunk));
      SniffContent(Buffer().substr(0, chunk), fileName);
      State.InputBuffer.DropAndHold(chunk);
      continue;
    }
    const std::string_view chunk = Left(Buffer(), static_cast<long long>(p) - 3);
    CheckFileBytes(static_cast<long long>(size) + static_cast<long long>(chunk.size()), clientPath);
    size = Add32(size, static_cast<long long>(chunk.size()));
    SniffContent(chunk, fileName);
    if (IdentifiesContent() && !decoder.Type) IdentifyHead(fileName);
    State.InputBuffer.DropAndHold(chunk.size());
    WriteTempChunk(State.InputBuffer.Held());
    State.InputBuffer.Hold(0);
    Drop(2);
    return size;
  }
}
}  // namespace

void ResetDecoder() { decoder = Decoder{}; }

std::string GetBoundryString() {
  return Trap("GetBoundryString", [] {
    const std::string& type = State.Variables.ContentType;
    const std::int16_t p = Find(type, "boundary=");
    if (p == 0) {
      StepLabel step("GetBoundryString");
      SendErrorPage("Multipart/form-data - no boundary parameter in the content type");
    }
    return std::string(Right(type, static_cast<long long>(type.size()) - (p + 8)));
  });
}

void FillBuffer() {
  Trap("FillBuffer", [] {
    const std::size_t held = State.InputBuffer.Length();
    if (decoder.BytesLeft == 0 || held >= kInputBufferLimit) return;
    const long long n =
        std::min<long long>(static_cast<long long>(kInputBufferLimit - held), decoder.BytesLeft);
    if (n < 0) throw Failure(failure::kInvalidArgument);
    const auto want = static_cast<std::size_t>(n);
    const std::size_t got = State.InputBuffer.Fill(State.InputHandle, want, decoder.BytesLeft);
    decoder.BytesLeft = Add32(decoder.BytesLeft, -static_cast<long long>(got));
    if (got < want) decoder.InputEnded = true;
  });
}

void DecodeMultiPart() {
  Trap("DecodeMultiPart", [] {
    CheckHeadLimits(true);
    PrepareTempDirectory();
    decoder.Boundary = GetBoundryString();
    State.InputBuffer.Clear();
    decoder.InputEnded = false;
    decoder.BytesLeft = State.Variables.ContentLength;
    WidenBodyPipe(State.Variables.ContentLength);
    FillBuffer();
    StepLabel step("DecodeMultiPart");
    std::int16_t p = FindInBuffer(decoder.Boundary);
    Drop(static_cast<long long>(p) - 1 + static_cast<long long>(decoder.Boundary.size()) + 2);
    decoder.Boundary = "--" + decoder.Boundary;
    for (;;) {
      FillBuffer();
      if (Buffer().empty()) return;
      if (Buffer().size() < kPartHeader.size()) {
        SendErrorPage(
            "Multipart/form-data - expected 'Content-Disposition: form-data; ', but not enough "
            "data left<br>Remaining data was " +
            HtmlEscape(Buffer()));
      }
      if (LowerCase(Left(Buffer(), kPartHeader.size())) != kPartHeader) {
        SendErrorPage(
            "Multipart/form-data - expected 'Content-Disposition: form-data; name=', but string "
            "not found<br>Data found was " +
            HtmlEscape(Buffer()));
      }
      Drop(static_cast<long long>(kPartHeader.size()));
      const std::int16_t c = FindInBuffer("\r\n");
      const std::int16_t s = FindInBuffer(";");
      if (c == 0 || (s != 0 && s < c)) {
        FillBuffer();
        RunStep("DecodeMultiPart - call DecodeMultiPartFile", [&] { DecodeMultiPartFile(s); });
      } else {
        FillBuffer();
        RunStep("DecodeMultiPart - call DecodeMultiPartField", [&] { DecodeMultiPartField(c); });
      }
      FillBuffer();
      p = FindInBuffer(decoder.Boundary);
      Drop(static_cast<long long>(p) - 1 + static_cast<long long>(decoder.Boundary.size()));
      if (Left(Buffer(), 2) == "--") return;
      Drop(2);
    }
  });
}

void DecodeMultiPartField(std::int16_t c) {
  Trap("DecodeMultiPartField", [&] {
    const std::string name(Mid(Buffer(), 2, static_cast<long long>(c) - 3));
    Drop(static_cast<long long>(c) + 1);
    if (Left(Buffer(), 2) != "\r\n") {
      SendErrorPage(
          "Found field name of " + HtmlEscape(name) +
          "<br>but this was not followed by the expected blank line<br>Remaining data was " +
          HtmlEscape(Buffer()));
    }
    Drop(2);
    FillBuffer();
    StepLabel step("DecodeMultiPartField");
    const std::int16_t p = FindInBuffer(decoder.Boundary);
    if (p == 0) {
      SendErrorPage(
          "Error in data - found the field name, but did not find the boundry marker to mark the "
          "end of the field value<br>Remaining data was " +
          HtmlEscape(Buffer()));
    }
    const std::string raw(Left(Buffer(), static_cast<long long>(p) - 1));
    Drop(static_cast<long long>(p) - 1);
    StoreField(name, Left(raw, static_cast<long long>(raw.size()) - 2));
  });
}

void DecodeMultiPartFile(std::int16_t s) {
  Trap("DecodeMultiPartFile", [&] {
    const std::string fieldName(Mid(Buffer(), 2, static_cast<long long>(s) - 3));
    std::string mimeType, mimeSubtype, clientPath, fileName, tempPath, sha256;
    std::int32_t size = 0;
    Drop(static_cast<long long>(s) - 1);
    if (Left(Buffer(), 2) != "; ") {
      SendErrorPage("Found field name of " + HtmlEscape(fieldName) +
                    "<br>but this was not followed by the expected '; '<br>Remaining data was " +
                    HtmlEscape(Buffer()));
    }
    const std::int16_t f = Find(LowerCase(Buffer()), "filename=");
    if (f == 0) {
      // "did not fine" is the page's text as clients know it, kept on purpose.
      SendErrorPage("Found field name of " + HtmlEscape(fieldName) +
                    " but did not fine expected file name<br><br>Remaining data was " +
                    HtmlEscape(Buffer()));
    }
    Drop(static_cast<long long>(f) - 1 + 9);
    clientPath = Mid(Buffer(), 2, static_cast<long long>(FindInBuffer("\r\n")) - 3);
    if (!clientPath.empty()) {
      RecordFileName(clientPath);
      CheckFileCount(decoder.NamedFileParts++);
      fileName = FileNameOf(clientPath);
      if (const auto broken = CheckFileName(fileName)) RefuseFile(*broken, fileName);
      Drop(static_cast<long long>(clientPath.size()) + 4);
      FillBuffer();
      StepLabel step("DecodeMultiPartFile");
      ReadContentTypeLine(mimeType, mimeSubtype);
      DropEndOfFileHeader();
      MakeTempFile(NeedsDigest());
      tempPath = CurrentTempPath();
      decoder.Type.reset();
      size = StreamFileContent(clientPath, fileName);
      sha256 = CloseTempFile();
    }
    StoreFileFields(fieldName, clientPath, fileName, mimeType, mimeSubtype, tempPath, size, sha256,
                    decoder.Type.value_or(""));
  });
}
