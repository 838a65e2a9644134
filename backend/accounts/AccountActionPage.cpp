// The page an e-mailed link opens: "/__/auth/action?mode=resetPassword|verifyEmail&oobCode=...".
// A GET only shows a form (so a link checker that fetches the link changes nothing); the POST of
// that form uses the code. Every value shown is HTML-escaped; the page is never cached, framed or
// sent as a referrer, and may post only to itself.
#include "backend/accounts/AccountService.h"
#include "backend/accounts/AccountStore.h"
#include "platform/text/Strings.h"

namespace vod::backend {
namespace {

// Escapes both kinds of quote, so the result fits an attribute value as well as element text. One
// pass over the input means the ampersands it adds are not escaped again.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// The fields of an "application/x-www-form-urlencoded" body (the first of each name).
std::optional<std::string> formField(std::string_view body, std::string_view name) {
  for (const std::string& pair : split(body, '&')) {
    size_t eq = pair.find('=');
    // Names are decoded before the comparison. Without an equals sign eq is npos and substr takes
    // the whole pair as the name.
    if (percentDecode(std::string_view(pair).substr(0, eq), true) != name) continue;
    // Needed before the next line: npos + 1 wraps to 0, so a bare "mode" would otherwise return
    // its own name as its value.
    if (eq == std::string::npos) return std::string();
    return percentDecode(std::string_view(pair).substr(eq + 1), true);
  }
  return std::nullopt;
}

// The title is escaped here, but the content goes in as markup. Callers must escape each outside
// value they put into it.
HttpResponse page(int status, const std::string& title, const std::string& content) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      escapeHtml(title) +
      "</title><style>body{font-family:sans-serif;max-width:28em;margin:3em auto;padding:0 1em}"
      "input{display:block;margin:.5em 0;padding:.4em;width:100%}button{padding:.5em 1em}"
      ".error{color:#b00}</style></head><body><h1>" +
      escapeHtml(title) + "</h1>" + content + "</body></html>\n";
  HttpResponse response;
  response.status = status;
  response.body = std::move(html);
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("Referrer-Policy", "no-referrer");
  response.setHeader("X-Frame-Options", "DENY");
  response.setHeader("X-Content-Type-Options", "nosniff");
  // The policy forbids everything by default and opens only inline styles, for the style block
  // above, and forms to the same origin. A script, image or outside stylesheet added to the page
  // would stay blocked until it is listed here.
  response.setHeader(
      "Content-Security-Policy",
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  return response;
}

// Only the value is escaped; the name must be a plain literal.
std::string hidden(const char* name, const std::string& value) {
  return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + escapeHtml(value) + "\">";
}

// Compares prefixes because a message may carry an explanation after its code, as in
// "WEAK_PASSWORD : Password should be at least 6 characters". Codes without a text of their own,
// such as INTERNAL_ERROR, get the general sentence.
std::string codeProblem(const std::string& message) {
  if (startsWith(message, "EXPIRED_OOB_CODE")) return "El enlace ha caducado. Pide uno nuevo.";
  if (startsWith(message, "INVALID_OOB_CODE")) return "El enlace no es válido o ya se ha usado.";
  if (startsWith(message, "WEAK_PASSWORD")) return "La contraseña debe tener al menos 6 caracteres.";
  if (startsWith(message, "USER_DISABLED")) return "La cuenta está desactivada.";
  return "No se ha podido completar la operación. Inténtalo de nuevo.";
}

} // namespace

HttpResponse AccountService::handleActionPage(const HttpRequest& request) {
  if (!request.secure) return page(403, "Conexión no segura", "<p>Abre el enlace con https.</p>");
  bool posted = request.method == "POST";
  if (!posted && request.method != "GET") return page(405, "Operación no permitida", "");
  if (request.body.size() > options_.maxBodyBytes) return page(413, "Solicitud demasiado grande", "");
  // A POST reads its values from the form alone and ignores the query, which is why the forms
  // below must carry mode, code, key and continue URL as hidden inputs.
  auto field = [&](std::string_view name) {
    return posted ? formField(request.body, name) : request.queryParameter(name);
  };
  std::string mode = field("mode").value_or("");
  std::string code = field("oobCode").value_or("");
  std::string apiKey = field("apiKey").value_or("");
  std::string continueUrl = field("continueUrl").value_or("");
  if (apiKey != options_.apiKey || code.empty() || (mode != "resetPassword" && mode != "verifyEmail")) {
    return page(400, "Enlace no válido", "<p>" + escapeHtml(codeProblem("INVALID_OOB_CODE")) + "</p>");
  }
  {
    // The lock covers only this early test. The calls further down take mutex_ themselves and test
    // store_ again, since the service may close in between.
    std::lock_guard lock(mutex_);
    if (!store_) return page(503, "Servicio no disponible", "<p>Inténtalo de nuevo más tarde.</p>");
  }
  // An address outside the authorized domains is dropped rather than refused: the code can still
  // be used, and only the link back is left out.
  if (!continueUrl.empty() && !continueUrlAllowed(continueUrl)) continueUrl.clear();
  std::string carried = hidden("mode", mode) + hidden("oobCode", code) + hidden("apiKey", apiKey) +
                        (continueUrl.empty() ? std::string() : hidden("continueUrl", continueUrl));
  std::string onwards = continueUrl.empty()
                            ? std::string()
                            : "<p><a href=\"" + escapeHtml(continueUrl) + "\">Volver a la aplicación</a></p>";

  if (mode == "verifyEmail") {
    if (!posted) {
      return page(200, "Confirma tu correo electrónico",
                  "<form method=\"post\" action=\"/__/auth/action\">" + carried +
                      "<button type=\"submit\">Confirmar</button></form>");
    }
    count("actionPage");
    auto verified = applyEmailVerification(code);
    if (auto* message = std::get_if<std::string>(&verified))
      return page(400, "No se ha podido confirmar", "<p>" + escapeHtml(codeProblem(*message)) + "</p>");
    return page(200, "Correo confirmado",
                "<p>Se ha confirmado " + escapeHtml(std::get<AccountRecord>(verified).email) + ".</p>" +
                    onwards);
  }

  // resetPassword: show the form, or use the code with the new password.
  std::optional<std::string> newPassword;
  // On a GET newPassword stays nullopt, which makes useActionCode check the code without spending
  // it. On a POST a missing field becomes an empty string, so it fails the length rule instead of
  // passing for a mere check.
  if (posted) {
    count("actionPage");
    newPassword = formField(request.body, "newPassword").value_or("");
  }
  auto used = useActionCode(code, newPassword);
  std::string* problem = std::get_if<std::string>(&used);
  // A weak password is the one problem that falls through, so that the form can be shown again
  // with the message.
  if (problem && !startsWith(*problem, "WEAK_PASSWORD"))
    return page(400, "No se ha podido cambiar la contraseña",
                "<p>" + escapeHtml(codeProblem(*problem)) + "</p>");
  // Without a new password useActionCode accepts codes of either type. This catches an e-mail
  // verification code opened with mode=resetPassword before a password form is shown for it.
  if (!problem && std::get<std::pair<std::string, std::string>>(used).second != "PASSWORD_RESET")
    return page(400, "Enlace no válido", "<p>" + escapeHtml(codeProblem("INVALID_OOB_CODE")) + "</p>");
  if (problem || !posted) {
    // The form, first shown or shown again after a weak password. A weak password leaves the code
    // unused, so the e-mail is looked up again without using it.
    std::string email;
    // The weak-password result holds only a message, so the address for the form has to come from
    // a second call that merely checks the code.
    if (!problem) {
      email = std::get<std::pair<std::string, std::string>>(used).first;
    } else if (auto checked = useActionCode(code, std::nullopt);
               auto* pair = std::get_if<std::pair<std::string, std::string>>(&checked)) {
      email = pair->first;
    }
    std::string content =
        (problem ? "<p class=\"error\">" + escapeHtml(codeProblem(*problem)) + "</p>" : "") +
        "<p>Elige una contraseña nueva para " + escapeHtml(email) +
        ".</p><form method=\"post\" action=\"/__/auth/action\">" + carried +
        "<label>Contraseña nueva<input type=\"password\" name=\"newPassword\" "
        "autocomplete=\"new-password\" minlength=\"6\" required></label>"
        "<button type=\"submit\">Guardar</button></form>";
    // The repeated form answers 400 and the first one 200, though both have the same title and
    // fields.
    return page(problem ? 400 : 200, "Restablece tu contraseña", content);
  }
  return page(200, "Contraseña cambiada",
              "<p>Ya puedes iniciar sesión con la contraseña nueva.</p>" + onwards);
}

} // namespace vod::backend
