#include "platform/Png.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>
// clang-format on
// windows.h names its own ReplaceFile so (ReplaceFileW); ours is platform::ReplaceFile.
#undef ReplaceFile

#include <array>
#include <cstring>
#include <utility>

#include "platform/Files.h"

namespace platform {
namespace {

// MaxPngPixels of RGBA stored without compression are 64 MiB and a little; twice that leaves
// room for whatever chunks a file carries besides.
constexpr size_t kMaxPngFileBytes = size_t{128} << 20;

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t BigEndian(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

uint32_t Crc32(const uint8_t* bytes, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The file's chunks, each whole and with its checksum, from IHDR to IEND: WIC decodes what it
// can of a cut or damaged file without a word, so the file is checked before it is handed over.
// Empty when the file is sound, else the reason; width and height are IHDR's.
std::string CheckChunks(const std::vector<uint8_t>& file, uint32_t& width, uint32_t& height) {
  if (file.size() < kSignature.size() ||
      !std::equal(kSignature.begin(), kSignature.end(), file.begin())) {
    return "not a PNG picture: no PNG signature";
  }
  size_t at = kSignature.size();
  bool first = true;
  while (true) {
    if (file.size() - at < 12) return "damaged PNG picture: it ends inside a chunk";
    const uint32_t length = BigEndian(&file[at]);
    if (length > file.size() - at - 12) return "damaged PNG picture: it ends inside a chunk";
    const uint8_t* type = &file[at + 4];
    if (Crc32(type, length + 4) != BigEndian(type + 4 + length)) {
      return "damaged PNG picture: a chunk's checksum does not match";
    }
    const bool header = std::memcmp(type, "IHDR", 4) == 0;
    if (first != header || (header && length != 13)) {
      return "not a PNG picture: it does not begin with its header";
    }
    if (header) {
      width = BigEndian(type + 4);
      height = BigEndian(type + 8);
    }
    first = false;
    at += 12 + size_t{length};
    if (std::memcmp(type, "IEND", 4) == 0) return {};
  }
}

// COM for this thread, for as long as the scope lasts; a thread in COM already keeps its kind.
class TComScope {
 public:
  TComScope() : Result(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~TComScope() {
    if (SUCCEEDED(Result)) ::CoUninitialize();
  }
  TComScope(const TComScope&) = delete;
  TComScope& operator=(const TComScope&) = delete;
  bool Usable() const { return SUCCEEDED(Result) || Result == RPC_E_CHANGED_MODE; }

 private:
  HRESULT Result;
};

// One reference to a COM object, released at the end.
template <typename T>
class TComPtr {
 public:
  TComPtr() = default;
  ~TComPtr() {
    if (Object != nullptr) Object->Release();
  }
  TComPtr(const TComPtr&) = delete;
  TComPtr& operator=(const TComPtr&) = delete;
  T** Out() { return &Object; }
  T* operator->() const { return Object; }
  T* Get() const { return Object; }

 private:
  T* Object = nullptr;
};

std::string Failed(const char* what, HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(result));
  return std::string(what) + " (WIC error 0x" + code + ")";
}

bool Factory(TComPtr<IWICImagingFactory>& factory, std::string& error) {
  const HRESULT result =
      ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                         IID_IWICImagingFactory, reinterpret_cast<void**>(factory.Out()));
  if (FAILED(result)) error = Failed("the Windows Imaging Component is not available", result);
  return SUCCEEDED(result);
}

}  // namespace

bool WritePng(const std::string& path, int width, int height, std::span<const uint32_t> pixels,
              std::string& error) {
  error.clear();
  // The screen's B, G, R, A bytes less alpha are WIC's 24-bit BGR.
  std::vector<uint8_t> bgr;
  if (!OpaqueBgr(width, height, pixels, bgr, error)) return false;

  const TComScope com;
  TComPtr<IWICImagingFactory> factory;
  if (!com.Usable()) {
    error = "PNG encoding failed: COM cannot be used on this thread";
    return false;
  }
  if (!Factory(factory, error)) {
    error = "PNG encoding failed: " + error;
    return false;
  }
  TComPtr<IStream> stream;
  TComPtr<IWICBitmapEncoder> encoder;
  TComPtr<IWICBitmapFrameEncode> frame;
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  const UINT stride = static_cast<UINT>(3 * width);
  HRESULT result = ::CreateStreamOnHGlobal(nullptr, TRUE, stream.Out());
  if (SUCCEEDED(result))
    result = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.Out());
  if (SUCCEEDED(result)) result = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
  if (SUCCEEDED(result)) result = encoder->CreateNewFrame(frame.Out(), nullptr);
  if (SUCCEEDED(result)) result = frame->Initialize(nullptr);
  if (SUCCEEDED(result))
    result = frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height));
  if (SUCCEEDED(result)) result = frame->SetPixelFormat(&format);
  if (SUCCEEDED(result) && format != GUID_WICPixelFormat24bppBGR) result = E_FAIL;
  if (SUCCEEDED(result)) {
    result = frame->WritePixels(static_cast<UINT>(height), stride, static_cast<UINT>(bgr.size()),
                                bgr.data());
  }
  if (SUCCEEDED(result)) result = frame->Commit();
  if (SUCCEEDED(result)) result = encoder->Commit();
  HGLOBAL memory = nullptr;
  if (SUCCEEDED(result)) result = ::GetHGlobalFromStream(stream.Get(), &memory);
  if (FAILED(result)) {
    error = Failed("PNG encoding failed", result);
    return false;
  }
  STATSTG stat{};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) {
    error = "PNG encoding failed: its size is unknown";
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(::GlobalLock(memory));
  if (bytes == nullptr) {
    error = "PNG encoding failed: its memory cannot be read";
    return false;
  }
  const std::vector<uint8_t> file(bytes, bytes + stat.cbSize.QuadPart);
  ::GlobalUnlock(memory);
  return ReplaceFile(path, file, error);
}

bool ReadPng(const std::string& path, int& width, int& height, std::vector<uint32_t>& pixels,
             std::string& error) {
  width = 0;
  height = 0;
  pixels.clear();
  error.clear();

  std::vector<uint8_t> file;
  const TReadResult read = ReadRegularFile(path, kMaxPngFileBytes, file, error);
  if (read != read_ok) {
    if (error.empty()) error = "no file there";
    return false;
  }
  if (file.empty()) {
    error = "the file is empty";
    return false;
  }
  uint32_t fileWidth = 0;
  uint32_t fileHeight = 0;
  error = CheckChunks(file, fileWidth, fileHeight);
  if (!error.empty()) return false;
  if (fileWidth == 0 || fileHeight == 0 || uint64_t{fileWidth} * fileHeight > kMaxPngPixels) {
    error = "a PNG picture of " + std::to_string(fileWidth) + " x " + std::to_string(fileHeight) +
            " pixels is too large to be read";
    return false;
  }

  const TComScope com;
  TComPtr<IWICImagingFactory> factory;
  if (!com.Usable()) {
    error = "PNG decoding failed: COM cannot be used on this thread";
    return false;
  }
  if (!Factory(factory, error)) {
    error = "PNG decoding failed: " + error;
    return false;
  }
  TComPtr<IWICStream> stream;
  TComPtr<IWICBitmapDecoder> decoder;
  TComPtr<IWICBitmapFrameDecode> frame;
  TComPtr<IWICBitmapSource> converted;
  UINT frameWidth = 0;
  UINT frameHeight = 0;
  HRESULT result = factory->CreateStream(stream.Out());
  if (SUCCEEDED(result)) {
    result = stream->InitializeFromMemory(file.data(), static_cast<DWORD>(file.size()));
  }
  if (SUCCEEDED(result)) {
    result = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.Out());
  }
  if (SUCCEEDED(result)) result = decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand);
  if (SUCCEEDED(result)) result = decoder->GetFrame(0, frame.Out());
  if (SUCCEEDED(result)) result = frame->GetSize(&frameWidth, &frameHeight);
  if (SUCCEEDED(result) && (frameWidth != fileWidth || frameHeight != fileHeight)) {
    result = E_FAIL;
  }
  if (SUCCEEDED(result)) {
    result = ::WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.Get(), converted.Out());
  }
  std::vector<uint32_t> decoded(size_t{fileWidth} * fileHeight);
  if (SUCCEEDED(result)) {
    result = converted->CopyPixels(nullptr, 4 * fileWidth, static_cast<UINT>(4 * decoded.size()),
                                   reinterpret_cast<BYTE*>(decoded.data()));
  }
  if (FAILED(result)) {
    error = Failed("damaged PNG picture", result);
    return false;
  }
  width = static_cast<int>(fileWidth);
  height = static_cast<int>(fileHeight);
  pixels = std::move(decoded);
  return true;
}

}  // namespace platform
