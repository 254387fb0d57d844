/*
 * Turns a JSON argument text into a question request, hands it to the asker found in the context
 * and words the outcome for the model. Arguments are decoded and checked first, so a malformed
 * call does not reach the human. Errors keep their cause behind an ask_human prefix, while a
 * refusal, a blank answer or a timeout is a normal result that tells the model how to go on.
 */
#include "internal/tools/ask_human.h"

#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/question/question.h"

namespace quorel::tools {

base::Result<std::string> AskHuman(const base::Context& ctx, std::string_view args_json) {
  auto bad_args = [](const base::Error& e) {
    return base::Error::WithCause("ask_human: bad arguments: " + e.What(), e);
  };
  base::Result<base::ArgsDecoder> args = base::ArgsDecoder::Parse(args_json);
  if (!args) return bad_args(args.error());
  std::string question_text;
  std::vector<std::string> options;
  std::string default_answer;
  double timeout_seconds = 0;
  // All four Get calls run before the loop body, and the first error in this order is the one
  // reported. Absent keys leave the initial values above in place.
  for (base::Result<> r :
       {args->Get("question", question_text), args->Get("options", options),
        args->Get("default", default_answer), args->Get("timeout_seconds", timeout_seconds)}) {
    if (!r) return bad_args(r.error());
  }

  question::Request request;
  request.question = std::string(base::TrimSpace(question_text));
  if (request.question.empty()) {
    return base::Fail(base::kInvalidArgument, "ask_human: question is required");
  }
  request.options = std::move(options);
  request.default_answer = std::string(base::TrimSpace(default_answer));
  request.timeout = question::ClampTimeout(timeout_seconds);

  const question::Asker* asker = question::GetAsker(ctx);
  if (asker == nullptr) {
    // The cause keeps its identity, so callers can still test the wrapped error for
    // question::kNoChannel.
    return base::Error::WithCause("ask_human: " + std::string(question::kNoChannel.text),
                                  base::Error(question::kNoChannel));
  }
  base::Result<question::Answer> answer = (*asker)(ctx, request);
  if (!answer) return base::Error::WithCause("ask_human: " + answer.error().What(), answer.error());

  const std::string waited = base::FormatDuration(request.timeout);
  // Tested first, so text that came along with a refusal is ignored.
  if (answer->declined) {
    return std::string(
        "The human declined to answer. Do not guess: ask differently, or stop and say what you "
        "need.");
  }
  if (answer->answered && base::TrimSpace(answer->text).empty()) {
    return std::string(
        "The human answered without text. Treat it as a refusal to choose: ask differently, or "
        "stop and say what you need.");
  }
  // The text goes out untrimmed; trimming only decided whether it was blank.
  if (answer->answered) return "Answer from the human: " + answer->text;
  if (answer->timed_out && !base::TrimSpace(answer->text).empty()) {
    return fmt::format("No answer within {}. The declared default applies: {}", waited,
                       answer->text);
  }
  // Also reached when the asker set none of the flags.
  return fmt::format(
      "No answer within {} and no default was declared: there is no answer. Do not guess one — "
      "ask again or stop and say what you need.",
      waited);
}

}  // namespace quorel::tools
