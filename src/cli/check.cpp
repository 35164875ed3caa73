/*
 * Implements the check subcommand: parses the arguments, analyses the files one after another and
 * prints a result for each, as a JSON line or as readable text. A failed file sets the exit status
 * to 1 without stopping the loop, while an interrupt ends it at once.
 */
#include <cstdio>
#include <iostream>

#include "audio_check/analysis.h"
#include "cli/commands.h"
#include "cli/terminal.h"

namespace cli {

int runCheck(Context &ctx, const std::vector<std::string> &args) {
  ArgParser p("check", "[--json] FILE...",
              "Checks whether each audio file is what it claims "
              "(a lossy cut-off in a FLAC or a high-bitrate MP3).");
  bool json = false;
  p.flag("--json", "print one JSON object per file on standard output", &json);
  auto files = p.parse(args);
  if (!files) {
    return p.fail(files.error());
  }
  if (p.helpShown()) {
    return 0;
  }
  if (files->empty()) {
    return p.fail("no FILE given");
  }
  int status = 0;
  for (const std::string &file : *files) {
    if (ctx.interrupted()) {
      return kInterrupted;
    }
    const audio_check::Report r = audio_check::analyseFile(file, ctx.stopToken());
    // Asked again because a stop during the analysis may surface as a Failed report, which must be
    // neither printed nor counted.
    if (ctx.interrupted()) {
      return kInterrupted;
    }
    if (r.verdict == audio_check::Verdict::Failed) {
      status = 1;
    }
    if (json) {
      // Builds {"file":"a.mp3","audioCheck":{...}}; appendJSON adds the inner object and the last
      // brace closes the outer one.
      std::string line = "{" + pathMembers("file", file) + ",\"audioCheck\":";
      audio_check::appendJSON(line, r);
      writeOut(line + "}\n");
      continue;
    }
    std::string facts;
    if (!r.format.empty()) {
      facts = r.format == "mp3" ? "MP3" : "FLAC";
      if (r.sampleRate > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " %.1f kHz", r.sampleRate / 1000.0);
        facts += buf;
      }
      if (r.format == "flac" && r.bitsPerSample > 0) {
        facts += " " + std::to_string(r.bitsPerSample) + " bit";
      }
      if (r.format == "mp3") {
        // A variable rate has no single declared figure, so the rounded average is shown with a
        // tilde.
        facts += r.vbr ? " VBR ~" + std::to_string(std::lround(r.averageKbps)) + " kbps"
                       : " CBR " + std::to_string(r.declaredKbps) + " kbps";
      }
    }
    const std::string badge = audio_check::badgeText(r);
    writeOut(safeText(file) + "\n  " + ctx.paint(badge, r) + (facts.empty() ? "" : "  ") + facts +
             "\n  " + safeText(r.detail) + "\n");
  }
  return status;
}

} // namespace cli
