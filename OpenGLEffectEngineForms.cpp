// Effects from the foreign shader forms: the file is read and translated
// on the host's thread when the effect is made, and the effect runs the
// translation instead of reading its file.
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"

#include "kelvo/log.h"
#include "kelvo/shader_forms.h"
#include "kelvo/webgl_es_effect.h"

#include <memory>

// Hands the path as well as the text to the sniffer, so the file has to be readable even when only
// its form is asked for; a null or unreadable path gives -1.
int32_t COpenGLEffectEngine::SniffShaderForm(const char* path)
{
    std::string text;
    if (!path || !kelvo::WebGLEsEffect::read_snippet_file(path, &text)) {
        if (!path) {
            kelvo::kelvo_log("SniffShaderForm refused: null path\n");
        }
        return -1;
    }
    return static_cast<int32_t>(kelvo::sniff_shader_form(path, text));
}

int32_t COpenGLEffectEngine::CreateEffectFromFile(int width, int height, const char* path, int32_t form,
                                                  IOpenGLEffect** out)
{
    if (out) {
        *out = nullptr;
    }
    // The test relies on the sniff value being the lowest form and ISF the highest; the cast to
    // ShaderForm below counts on it.
    if (form < QEL_SHADER_FORM_SNIFF || form > QEL_SHADER_FORM_ISF) {
        kelvo::kelvo_log("CreateEffectFromFile refused: unknown form %d\n", static_cast<int>(form));
        return QEL_S_FALSE;
    }
    std::string text;
    // With a null out or path nothing is read or translated, and the call falls through to
    // CreateEffect for its answer.
    if (out && path && !kelvo::WebGLEsEffect::read_snippet_file(path, &text)) {
        kelvo::kelvo_log("CreateEffectFromFile refused: %s cannot be read\n", path);
        return QEL_S_FALSE;
    }
    // Sniffing with a null path also ends in the cast, where a negative form becomes 0; the choice
    // has no effect then, as CreateEffect refuses the null path.
    const kelvo::ShaderForm chosen = form == QEL_SHADER_FORM_SNIFF && path
                                         ? kelvo::sniff_shader_form(path, text)
                                         : static_cast<kelvo::ShaderForm>(form < 0 ? 0 : form);
    auto translation = std::make_shared<kelvo::TranslatedShader>();
    if (out && path && chosen != kelvo::ShaderForm::SNIPPET) {
        std::string refusal;
        std::vector<std::string> messages;
        const bool translated = kelvo::translate_shader(chosen, path, text, translation.get(), &refusal, &messages);
        // Logged before the result is looked at, so that a failed translation's messages appear
        // ahead of its refusal.
        for (const std::string& line : messages) {
            kelvo::kelvo_log("%s\n", line.c_str());
        }
        if (!translated) {
            kelvo::kelvo_log("CreateEffectFromFile refused: %s\n", refusal.c_str());
            return QEL_S_FALSE;
        }
    }
    // CreateEffect's own checks and refusals (null pointers, sizes).
    const int32_t made = CreateEffect(width, height, path, out);
    if (made != QEL_S_OK || chosen == kelvo::ShaderForm::SNIPPET) {
        return made;
    }
    // The downcast holds because CreateEffect has just made this object. The translation is
    // attached before the host gets the effect back, hence before any InitEffect on it.
    static_cast<COpenGLEffect*>(*out)->UseTranslation(std::move(translation));
    return QEL_S_OK;
}
