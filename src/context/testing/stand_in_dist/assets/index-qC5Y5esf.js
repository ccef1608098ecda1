document.getElementById("root").textContent = "stand-in page script";
