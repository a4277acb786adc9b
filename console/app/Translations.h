#pragma once

class QCoreApplication;

namespace kelcon {

// Qt's own texts (standard buttons, the context menus of text fields, the print and file dialogs)
// in Russian, from the translations the system's Qt ships. False when they are not installed:
// the windows then still work, with those texts in English.
bool loadQtTranslations(QCoreApplication& app);

} // namespace kelcon
