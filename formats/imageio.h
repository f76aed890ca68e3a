// The dispatcher: the one object through which the rest of the system reads and
// writes image files. Attached to one bitmap (not owned), owns one parameter record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"
#include "tiff/tiffchain.h"
#include "tiff/tiffstruct.h"
#include "tiff/tiffwrite.h"

namespace quire {

struct TIEFileFormatInfo {
  int FileType = 0;
  std::string FullName;
  std::string Extensions;  // without dots, separated by ";"
  bool InternalFormat = true;
};

// The process-wide registry in registration order.
const std::vector<TIEFileFormatInfo>& IEFileFormats();
// First entry one of whose extensions equals ext (with or without its dot, any case).
const TIEFileFormatInfo* IEFileFormatByExtension(const std::string& ext);


class TIEImageIO {
public:
  explicit TIEImageIO(TIEBitmap* bitmap);
  ~TIEImageIO();
  TIEImageIO(const TIEImageIO&) = delete;
  TIEImageIO& operator=(const TIEImageIO&) = delete;

  TIEBitmap* IEBitmap() const { return fBitmap; }
  void AttachBitmap(TIEBitmap* bitmap) { fBitmap = bitmap; }
  TIOParamsVals& Params() { return *fParams; }
  const TIOParamsVals& Params() const { return *fParams; }
  bool Aborting() const { return fAborting; }
  void SetAborting(bool v) { fAborting = v; }
  // Why the last operation set Aborting. With Aborting false, a set error is damage
  // the operation went past (Recovered), or why a load found no page.
  const TIEError& LastError() const { return fError; }
  // What the TIFF writer did with the page of the last TIFF save or insertion.
  const TTIFFWriteReport& TIFFWriteReport() const { return fTIFFReport; }

  TIEProgressEvent OnProgress;     // not assigned by the application
  std::function<void()> OnFinishWork;
  TRGB Background{0, 0, 0};       // PNG background colour handed to the reader
  // TIFF pages are decoded only to check them; the bitmap gets their size and format
  // but not their pixels (tiffread.h, TTIFFReadOptions::VerifyOnly).
  bool VerifyOnly = false;

  // Loads (results in IEBitmap(), Params() and Aborting()).
  void LoadFromFile(const std::string& fileName, int imageFormat = -1);
  int LoadFromFileTIFF(const std::string& fileName);
  void LoadFromFileJpeg(const std::string& fileName);
  void LoadFromFilePNG(const std::string& fileName);
  void ParamsFromFile(const std::string& fileName);
  void ParamsFromFileFormat(const std::string& fileName, int format);
  // The same from a stream the caller opened and keeps (a run reads each input
  // through one open file); fileName is the name the record keeps. chain: the
  // file's page chain, shared by the reads of its pages (tiffread.h).
  void LoadFromStream(TStream& stream, const std::string& fileName, int format, TTIFFChain* chain = nullptr);
  void ParamsFromStream(TStream& stream, const std::string& fileName, int format, TTIFFChain* chain = nullptr);
  int ProbeFileFormat(const std::string& fileName, bool verifyExtension);
  static int ProbeStreamFormat(TStream& stream);
  // The format the file's content shows (ioUnknown when none is recognised).
  static int ContentFormat(const std::string& fileName);

  // Saves (throw "Cannot create file ..." / "Cannot open file ..." on open errors). A
  // file is written beside its name and renamed over it only when complete.
  void SaveToFile(const std::string& fileName, int imageFormat = -1);
  void SaveToFileTIFF(const std::string& fileName);
  void SaveToFileJpeg(const std::string& fileName);
  void SaveToFilePNG(const std::string& fileName);
  int InsertToFileTIFF(const std::string& fileName);
  // chainEnd (optional, in/out): the link after the last page, kept by a caller that
  // appends many pages to one stream, so that no append walks the chain.
  // prepared (optional): the page coded ahead (tiffwrite.h, PrepareTIFFPage or
  // PrepareTIFFPageCopy) for this very bitmap and record; written as it is.
  void SaveToStreamTIFF(TStream& stream, TTIFFLink* chainEnd = nullptr, TTIFFPreparedPage* prepared = nullptr);
  void SaveToStreamJpeg(TStream& stream);
  // Writes the JPEG file whose bytes are source again, its coded data as they are
  // (no decode, no loss) and its metadata segments from the record. False, with
  // nothing written, when source is not a whole JPEG stream.
  bool SaveToStreamJpegCopy(TStream& stream, const std::vector<std::uint8_t>& source);
  void SaveToStreamPNG(TStream& stream);
  int InsertToStreamTIFF(TStream& stream, TTIFFLink* chainEnd = nullptr, TTIFFPreparedPage* prepared = nullptr);

private:
  TProgressRec MakeProgress();
  void BeginWork();
  void FinishWork();
  void OnIntProgress(int percent);
  // Opens a file; an open error also becomes the operation's reason on its way out.
  std::unique_ptr<TIEWideFileStream> OpenFile(const std::string& fileName, std::uint32_t mode);

  TIEBitmap* fBitmap;
  std::unique_ptr<TIOParamsVals> fParams;
  // The page chain of the TIFF file read last, kept while the file is unchanged so
  // that reading its pages one by one walks the chain once.
  struct TChainCache {
    std::string Path;
    std::uint64_t Device = 0, Inode = 0, Size = 0;
    std::int64_t ModifiedNs = 0;
    TTIFFChain Chain;
  } fChainCache;
  TTIFFChain* CachedChain(const std::string& fileName, int fd);
  int LoadTIFF(TStream& source, const std::string& fileName, TTIFFChain* chain);
  void LoadJpeg(TStream& source, const std::string& fileName);
  void LoadPNG(TStream& source, const std::string& fileName);
  bool fAborting = false;
  TIEError fError;
  TTIFFWriteReport fTIFFReport;
};

}  // namespace quire
