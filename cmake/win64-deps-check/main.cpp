// Uses each library of the Windows build once, under Wine: a libmicrohttpd and a cpp-httplib
// server on loopback, each fetched with libcurl and with httplib's client; nlohmann, re2 and
// utf8proc on the UTF-8 answer; the decoders' constructors; a kissfft real FFT; an stb PNG
// round trip; a file with a Chinese name through UTF-16; a gmock expectation. Prints OK.

// httplib.h first: it brings winsock2.h in before anything can pull in the older winsock.h.
#include <httplib.h>

#include <FLAC/stream_decoder.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kiss_fftr.h>
#include <microhttpd.h>
#include <mpg123.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <utf8proc.h>

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kBody[] = R"({"title":"Ünïcödé 歌曲 Song","n":8})";

int failures = 0;

void expect(bool ok, const char *what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what);
    ++failures;
  }
}

MHD_Result answer(void *, MHD_Connection *connection, const char *, const char *, const char *,
                  const char *, size_t *, void **) {
  MHD_Response *response = MHD_create_response_from_buffer(
      std::strlen(kBody), const_cast<char *>(kBody), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "application/json; charset=utf-8");
  MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return result;
}

size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

std::string curlGet(const std::string &url) {
  std::string body;
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK)
    std::printf("curl: %s\n", curl_easy_strerror(rc));
  curl_easy_cleanup(curl);
  return body;
}

std::wstring widen(const std::string &utf8) {
  int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), wide.data(), n);
  return wide;
}

class Sink {
public:
  virtual ~Sink() = default;
  virtual void put(const std::string &text) = 0;
};

class MockSink : public Sink {
public:
  MOCK_METHOD(void, put, (const std::string &text), (override));
};

TEST(Deps, GmockCallsThrough) {
  MockSink sink;
  EXPECT_CALL(sink, put(testing::HasSubstr("歌曲"))).Times(1);
  static_cast<Sink &>(sink).put("Ünïcödé 歌曲");
}

} // namespace

int main(int argc, char **argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  std::printf("%s\n", curl_version());

  // libmicrohttpd on an ephemeral loopback port.
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loopback.sin_port = 0;
  MHD_Daemon *daemon =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
                       answer, nullptr, MHD_OPTION_SOCK_ADDR, &loopback, MHD_OPTION_END);
  expect(daemon != nullptr, "MHD_start_daemon");
  if (!daemon)
    return 1;
  int mhdPort = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
  std::string mhdUrl = "http://127.0.0.1:" + std::to_string(mhdPort) + "/";
  std::string body = curlGet(mhdUrl);
  expect(body == kBody, "libcurl from libmicrohttpd");

  // cpp-httplib, the tests' fake server, on its own thread; each client asks both servers.
  httplib::Server server;
  server.Get("/h", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(kBody, "application/json");
  });
  int httplibPort = server.bind_to_any_port("127.0.0.1");
  expect(httplibPort > 0, "httplib bind");
  // The socket listens from bind_to_any_port on: requests wait in its backlog.
  std::jthread serving([&] { server.listen_after_bind(); });
  expect(curlGet("http://127.0.0.1:" + std::to_string(httplibPort) + "/h") == kBody,
         "libcurl from httplib");
  {
    httplib::Client client("127.0.0.1", mhdPort);
    auto res = client.Get("/");
    expect(res && res->status == 200 && res->body == kBody, "httplib client from libmicrohttpd");
  }
  server.stop();
  serving.join();
  MHD_stop_daemon(daemon);

  // nlohmann, re2 and utf8proc on the answer.
  auto doc = nlohmann::json::parse(body);
  std::string title = doc.at("title").get<std::string>();
  expect(doc.at("n").get<int>() == 8, "nlohmann parse");
  std::string han;
  expect(RE2::PartialMatch(title, R"((\p{Han}+))", &han) && han == "歌曲", "re2 on UTF-8");
  utf8proc_uint8_t *folded =
      utf8proc_NFKC_Casefold(reinterpret_cast<const utf8proc_uint8_t *>(title.c_str()));
  expect(folded && std::string(reinterpret_cast<char *>(folded)) == "ünïcödé 歌曲 song",
         "utf8proc fold");
  std::free(folded);

  // The decoders need only start.
  expect(mpg123_init() == MPG123_OK, "mpg123_init");
  int err = 0;
  mpg123_handle *mh = mpg123_new(nullptr, &err);
  expect(mh != nullptr, "mpg123_new");
  mpg123_delete(mh);
  FLAC__StreamDecoder *flac = FLAC__stream_decoder_new();
  expect(flac != nullptr, "FLAC__stream_decoder_new");
  FLAC__stream_decoder_delete(flac);

  // A real FFT of eight ones: all energy in the first bin.
  kiss_fftr_cfg fft = kiss_fftr_alloc(8, 0, nullptr, nullptr);
  kiss_fft_scalar in[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  kiss_fft_cpx out[5];
  kiss_fftr(fft, in, out);
  bool fftOk = std::fabs(out[0].r - 8) < 1e-5f;
  for (int i = 1; i < 5; ++i)
    fftOk = fftOk && std::fabs(out[i].r) < 1e-5f && std::fabs(out[i].i) < 1e-5f;
  expect(fftOk, "kissfft");
  kiss_fftr_free(fft);

  // stb: a 2x1 PNG written, then read back.
  std::vector<unsigned char> png;
  const unsigned char rgb[] = {255, 0, 0, 0, 0, 255};
  stbi_write_png_to_func(
      [](void *user, void *data, int size) {
        auto *bytes = static_cast<unsigned char *>(data);
        static_cast<std::vector<unsigned char> *>(user)->insert(
            static_cast<std::vector<unsigned char> *>(user)->end(), bytes, bytes + size);
      },
      &png, 2, 1, 3, rgb, 6);
  int w = 0, h = 0, comp = 0;
  expect(stbi_info_from_memory(png.data(), int(png.size()), &w, &h, &comp) && w == 2 && h == 1 &&
             comp == 3,
         "stbi_info_from_memory");

  // A file with a Chinese name, through the UTF-16 API.
  wchar_t tmp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, tmp);
  std::wstring path = std::wstring(tmp) + widen("yorvi-检查-歌曲.txt");
  if (FILE *f = _wfopen(path.c_str(), L"wb")) {
    std::fputs(title.c_str(), f);
    std::fclose(f);
  }
  std::string back;
  if (FILE *f = _wfopen(path.c_str(), L"rb")) {
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    back.assign(buf, n);
    std::fclose(f);
  }
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((std::wstring(tmp) + widen("yorvi-检查-*.txt")).c_str(), &found);
  expect(find != INVALID_HANDLE_VALUE &&
             std::wstring(found.cFileName) == widen("yorvi-检查-歌曲.txt"),
         "Chinese file name listed");
  if (find != INVALID_HANDLE_VALUE)
    FindClose(find);
  expect(back == title, "Chinese file name round trip");
  _wremove(path.c_str());

  // The posix thread model's threads and shared locks.
  std::shared_mutex lock;
  int counter = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        for (int j = 0; j < 1000; ++j) {
          std::unique_lock writer(lock);
          ++counter;
        }
        std::shared_lock reader(lock);
      });
  }
  expect(counter == 4000, "jthread and shared_mutex");

  testing::InitGoogleMock(&argc, argv);
  expect(RUN_ALL_TESTS() == 0, "gmock");

  curl_global_cleanup();
  if (failures)
    return 1;
  std::printf("OK\n");
  return 0;
}
