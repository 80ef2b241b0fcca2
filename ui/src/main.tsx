import { createRoot } from "react-dom/client";
import { Frame } from "./components/Frame";
import "./styles.css";

// The theme of the last run is already set: public/theme.js runs in the head, before the first paint.
createRoot(document.getElementById("root")!).render(<Frame />);
